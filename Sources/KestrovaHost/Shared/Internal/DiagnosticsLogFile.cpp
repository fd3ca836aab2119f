#include "KestrovaHost/Shared/Internal/DiagnosticsLogFile.h"

#include "KestrovaHost/Shared/KestrovaJSONLLogWriter.h"

namespace kestrova::diagnostics {

SerialQueue& DiagnosticsLogFile::writerQueue() {
    // Never destroyed: the process-wide logs outlive static destruction and may still append during it.
    static SerialQueue* const queue = new SerialQueue("com.kestrova.diagnostics");
    return *queue;
}

DiagnosticsLogFile::DiagnosticsLogFile(std::filesystem::path file, const Clock& clock)
    : state_(std::make_shared<State>(std::move(file), clock)) {}

DiagnosticsLogFile::~DiagnosticsLogFile() { waitUntilIdle(); }

void DiagnosticsLogFile::waitUntilIdle() {
    // Once a mark queued now has run, so has every write queued before it; what other logs queue later does not
    // hold the wait up.
    SerialQueue& queue = writerQueue();
    if (!queue.isCurrent()) queue.sync([] {});
}

void DiagnosticsLogFile::append(std::function<std::optional<json::JSON>()> makeObject,
                                std::function<void()> completion) {
    {
        std::lock_guard lock(state_->mutex);
        state_->waiting.push_back({std::move(makeObject), std::move(completion)});
        if (state_->writeQueued) return;
        state_->writeQueued = true;
    }
    writerQueue().async([state = state_] { state->writeWaiting(); });
}

// A burst of records (a dictation's step logs several at once) costs one append of this log, and the executor's one
// wake-up serves the other logs' bursts of the same moment.
void DiagnosticsLogFile::State::writeWaiting() {
    std::vector<Record> records;
    {
        std::lock_guard lock(mutex);
        records.swap(waiting);
        writeQueued = false;
    }
    std::string lines;
    for (const Record& record : records) {
        try {
            if (const auto object = record.makeObject()) {
                lines += json::compact(*object);
                lines += '\n';
            }
        } catch (...) {
            // A record that cannot be encoded is dropped; the others are written.
        }
    }
    try {
        if (!lines.empty()) {
            KestrovaJSONLLogWriter::append(lines, file, KestrovaJSONLLogWriter::Policy::standard(), clock.now(), kept);
        }
    } catch (...) {
        // A log that cannot be written must never disturb the caller: the records are lost.
    }
    for (const Record& record : records) {
        if (record.completion) record.completion();
    }
}

} // namespace kestrova::diagnostics
