// One diagnostics log: its file and the serial executor that runs its appends one at a time, so two lines of one log
// never interleave and no caller waits for the disk.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaHost/Shared/KestrovaJSONLLogWriter.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"

namespace kestrova::diagnostics {

class DiagnosticsLogFile {
public:
    // `clock` must outlive this object.
    DiagnosticsLogFile(std::filesystem::path file, const std::string& label, const Clock& clock);

    const std::filesystem::path& file() const { return file_; }
    const Clock& clock() const { return clock_; }

    // Queues one record and returns at once. On the executor: `makeObject` builds the record's JSON object (none
    // when it cannot be encoded: the record is dropped), which is written as one compact sorted-key line ended by a
    // line feed under the standard policy; every failure is swallowed. `completion`, when given, runs on the
    // executor afterwards, whether the line was written or dropped. Records queued while the executor is busy are
    // written together, in the order queued, by one append (each line whole); their completions follow it.
    void append(std::function<std::optional<json::JSON>()> makeObject, std::function<void()> completion);

    // Waits until every record queued so far has been written or dropped.
    void waitUntilIdle() { queue_.waitUntilIdle(); }

private:
    struct Record {
        std::function<std::optional<json::JSON>()> makeObject;
        std::function<void()> completion;
    };
    // On the executor: writes every record waiting.
    void writeWaiting();

    std::filesystem::path file_;
    const Clock& clock_;
    std::mutex mutex_;
    std::vector<Record> waiting_; // under mutex_
    bool writeQueued_ = false;    // under mutex_: a writeWaiting is queued that has not taken the records yet
    KestrovaJSONLLogWriter::Kept kept_; // on the executor only
    SerialQueue queue_; // last: destroyed first, so queued work never sees a destroyed member
};

} // namespace kestrova::diagnostics
