// Every diagnostics line opens, checks, writes and closes its log (nothing is buffered), so the cost of one append,
// including the occasional rotation, is what a logger's executor pays per record.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "KestrovaHost/Shared/KestrovaJSONLLogWriter.h"
#include "KestrovaHost/Shared/ShortcutDiagnosticEvent.h"

namespace {

namespace fs = std::filesystem;

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "kestrova-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

kestrova::ShortcutDiagnosticEvent typicalRecord() {
    kestrova::ShortcutDiagnosticEvent record;
    record.timestamp = "2026-03-01T08:15:30Z";
    record.event = "key_event";
    record.source = "event_tap";
    record.shortcut = "Right Option";
    record.keyCode = 61;
    record.eventType = "flags_changed";
    record.flagsRawValue = 0x80140;
    record.eventTimestampSeconds = 12345.678;
    record.deliveryDelayMs = 2;
    record.matched = true;
    record.isPressed = true;
    record.isSuspended = false;
    record.appName = "Notes";
    record.bundleIdentifier = "com.example.notes";
    return record;
}

void BM_AppendLine(benchmark::State& state) {
    ScratchFolder folder;
    const auto file = folder.path() / "Logs/Shortcut.jsonl";
    const std::string line = kestrova::json::compact(*typicalRecord().jsonObject()) + "\n";
    const auto policy = kestrova::KestrovaJSONLLogWriter::Policy::standard();
    for (auto _ : state) kestrova::KestrovaJSONLLogWriter::append(line, file, policy, kestrova::systemClock().now());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_AppendLine);

// What a logger's executor pays for one append: its writer keeps the folder and the archive names between appends.
// A fixed count, so that instruction and system-call counts divide into a cost per append.
void BM_AppendLineKeepingTheWriter(benchmark::State& state) {
    ScratchFolder folder;
    const auto file = folder.path() / "Logs/Shortcut.jsonl";
    const std::string line = kestrova::json::compact(*typicalRecord().jsonObject()) + "\n";
    const auto policy = kestrova::KestrovaJSONLLogWriter::Policy::standard();
    kestrova::KestrovaJSONLLogWriter::Kept kept;
    for (auto _ : state) {
        kestrova::KestrovaJSONLLogWriter::append(line, file, policy, kestrova::systemClock().now(), kept);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_AppendLineKeepingTheWriter)->Iterations(2000);

void BM_EncodeAndAppendRecord(benchmark::State& state) {
    ScratchFolder folder;
    const auto file = folder.path() / "Logs/Shortcut.jsonl";
    const auto record = typicalRecord();
    const auto policy = kestrova::KestrovaJSONLLogWriter::Policy::standard();
    for (auto _ : state) {
        std::string line = kestrova::json::compact(*record.jsonObject());
        line.push_back('\n');
        kestrova::KestrovaJSONLLogWriter::append(line, file, policy, kestrova::systemClock().now());
    }
}
BENCHMARK(BM_EncodeAndAppendRecord);

} // namespace

BENCHMARK_MAIN();
