// One diagnostics log: its file, appended to on the diagnostics logs' serial executor, one append at a time, so two
// lines of one log never interleave and no caller waits for the disk. Every log shares that executor: the records a
// moment of the program gives several logs at once are written by one wake-up of it, not one per log.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaHost/Shared/KestrovaJSONLLogWriter.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"

namespace kestrova::diagnostics {

class DiagnosticsLogFile {
public:
    // `clock` must outlive this object and the records queued on it.
    DiagnosticsLogFile(std::filesystem::path file, const Clock& clock);
    // Waits until the records queued so far are written (unless it runs on the executor itself, whose queued work
    // then keeps what it needs alive).
    ~DiagnosticsLogFile();
    DiagnosticsLogFile(const DiagnosticsLogFile&) = delete;
    DiagnosticsLogFile& operator=(const DiagnosticsLogFile&) = delete;

    const std::filesystem::path& file() const { return state_->file; }
    const Clock& clock() const { return state_->clock; }

    // Queues one record and returns at once. On the executor: `makeObject` builds the record's JSON object (none
    // when it cannot be encoded: the record is dropped), which is written as one compact sorted-key line ended by a
    // line feed under the standard policy; every failure is swallowed. `completion`, when given, runs on the
    // executor afterwards, whether the line was written or dropped. Records queued while the executor is busy are
    // written together, in the order queued, by one append (each line whole); their completions follow it.
    void append(std::function<std::optional<json::JSON>()> makeObject, std::function<void()> completion);

    // Waits until every record queued so far has been written or dropped.
    void waitUntilIdle();

    // The executor every log appends on.
    static SerialQueue& writerQueue();

private:
    struct Record {
        std::function<std::optional<json::JSON>()> makeObject;
        std::function<void()> completion;
    };
    // What the executor's work uses, held by that work as well, so work queued before the log is destroyed on the
    // executor itself still finds it.
    struct State {
        State(std::filesystem::path path, const Clock& logClock) : file(std::move(path)), clock(logClock) {}
        // On the executor: writes every record waiting.
        void writeWaiting();

        const std::filesystem::path file;
        const Clock& clock;
        std::mutex mutex;
        std::vector<Record> waiting; // under mutex
        bool writeQueued = false;    // under mutex: a writeWaiting is queued that has not taken the records yet
        KestrovaJSONLLogWriter::Kept kept; // on the executor only
    };

    std::shared_ptr<State> state_;
};

} // namespace kestrova::diagnostics
