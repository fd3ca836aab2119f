// The privacy area's quality samples: the summary shown, and export, clear and reveal with their status objects.
#include <ctime>
#include <sys/stat.h>

#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaHost/SettingsWindow/SettingsStores.h"
#include "KestrovaHost/SettingsWindow/VoiceWebSettingsWindowController.h"
#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

namespace {

using Controller = VoiceWebSettingsWindowController;

// Awaits one store operation and hands its result, or why it threw, to `finish` while the controller still exists.
template <typename Result>
Task<void> awaitStore(std::function<Task<Result>()> operation, std::weak_ptr<Controller> weak,
                      std::function<void(Controller&, std::optional<Result>, std::string)> finish) {
    // An empty result is the sign of failure, not an empty text, since an exception may carry no
    // message.
    std::optional<Result> result;
    std::string failure;
    try {
        // The operation is a by-value parameter, so it lives in the coroutine's frame and its
        // captures last through the whole await.
        result = co_await operation();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Locked only after the await, so a pending store operation does not keep the controller
    // alive.
    if (auto self = weak.lock()) finish(*self, std::move(result), std::move(failure));
}

} // namespace

// Reads the summary in a task and pushes the state when it is done. Without a store nothing
// changes and nothing is sent.
void VoiceWebSettingsWindowController::refreshQualitySampleSummary() {
    if (!env_.sampleStore) return;
    // The clock is read here, when the closure is made, so a wait in the store's queue does not
    // shift the time used.
    std::function<Task<VoiceQualitySampleSummary>()> read = [store = env_.sampleStore, now = env_.clock.now()] {
        return store->summary(now);
    };
    std::function<void(Controller&, std::optional<VoiceQualitySampleSummary>, std::string)> finish =
        [](Controller& self, std::optional<VoiceQualitySampleSummary> summary, std::string failure) {
            if (summary) {
                self.qualitySampleSummary_ = *summary;
                self.qualitySampleSummaryAvailable_ = true;
                self.sendState();
                return;
            }
            // The figures of the last good read stay in place; only the flag tells the page that
            // they are not current.
            self.qualitySampleSummaryAvailable_ = false;
            self.sendState();
            self.env_.console->writeOutputLine("[Settings] failed to read quality sample summary: " + failure);
        };
    spawnTask(env_.context, awaitStore<VoiceQualitySampleSummary>(std::move(read), weak_from_this(), std::move(finish)));
}

// The retention days and the maximum count are literals written here, not values taken from the
// summary.
nlohmann::json VoiceWebSettingsWindowController::qualitySampleSummaryPayload() const {
    nlohmann::json payload{{"sampleCount", qualitySampleSummary_.sampleCount},
                           {"completedEditObservationCount", qualitySampleSummary_.completedEditObservationCount},
                           {"encryptedBytes", qualitySampleSummary_.encryptedBytes},
                           {"retentionDays", 30},
                           {"maximumSampleCount", 1000},
                           {"encryptedAtRest", true},
                           {"available", qualitySampleSummaryAvailable_}};
    // Left out when there is no newest sample, so the page must cope with the missing key.
    if (qualitySampleSummary_.newestSampleAt) payload["newestSampleAt"] = dates::iso8601(*qualitySampleSummary_.newestSampleAt);
    return payload;
}

// Each call raises the revision, so the page can tell two operations apart even when both carry
// the same action and status.
void VoiceWebSettingsWindowController::updateQualitySampleOperation(const std::string& action, const std::string& status,
                                                                    bool keyReplaced) {
    ++qualitySampleOperationRevision_;
    qualitySampleOperation_ =
        nlohmann::json{{"revision", qualitySampleOperationRevision_}, {"action", action}, {"status", status}};
    // The key is present only when it is false; its absence means that there is nothing to report
    // about the key.
    if (!keyReplaced) (*qualitySampleOperation_)["keyReplaced"] = false;
    sendState();
}

// Local time as eight date digits, a hyphen and six time digits, 15 characters that fit well
// within the buffer. localtime_r fills a local variable, whereas localtime would use storage
// shared between threads.
std::string VoiceWebSettingsWindowController::exportTimestamp() const {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(env_.clock.now());
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
    return buffer;
}

void VoiceWebSettingsWindowController::exportQualitySamples() {
    SavePanelOptions options;
    options.title = resolvedInterfaceLanguage() == VoiceInterfaceLanguage::english ? "Export Local Quality Samples"
                                                                                   : "导出本地质量样本";
    options.proposedFileName = "Kestrova-quality-samples-" + exportTimestamp() + ".jsonl";
    options.allowedExtensions = {"jsonl"};
    options.canCreateDirectories = true;
    // Sent before the panel opens, so "working" also covers the time spent choosing a file. Each
    // way through the callback then replaces it with cancelled, error or success, unless the
    // controller is gone.
    updateQualitySampleOperation("export", "working");
    std::weak_ptr<Controller> weak = weak_from_this();
    env_.windows.runSavePanel(options, window_.get(), [weak](std::optional<std::filesystem::path> chosen) {
        auto self = weak.lock();
        if (!self) return;
        // No choice, an empty path and a missing store all end the operation as cancelled.
        if (!chosen || chosen->empty() || !self->env_.sampleStore) {
            self->updateQualitySampleOperation("export", "cancelled");
            return;
        }
        // The store and the path are captured by value because the callback has returned by the
        // time the task completes.
        std::function<Task<std::int64_t>()> write = [store = self->env_.sampleStore, destination = *chosen,
                                                     now = self->env_.clock.now()] {
            return store->exportPlaintext(destination, now);
        };
        std::function<void(Controller&, std::optional<std::int64_t>, std::string)> finish =
            [](Controller& controller, std::optional<std::int64_t> written, std::string failure) {
                // This tests whether there is a count, not its size: an export that wrote 0
                // samples is still a success.
                if (!written) {
                    controller.updateQualitySampleOperation("export", "error");
                    controller.env_.console->writeOutputLine("[Settings] failed to export quality samples: " +
                                                             failure);
                    return;
                }
                controller.updateQualitySampleOperation("export", "success");
                controller.refreshQualitySampleSummary();
            };
        spawnTask(self->env_.context, awaitStore<std::int64_t>(std::move(write), weak, std::move(finish)));
    });
}

// Reports "working" first and replaces it when the store answers, or at once with an error when
// there is no store. After a success the summary is read again, so the page shows the figures that
// follow the clearing.
void VoiceWebSettingsWindowController::clearQualitySamples() {
    updateQualitySampleOperation("clear", "working");
    if (!env_.sampleStore) {
        updateQualitySampleOperation("clear", "error");
        return;
    }
    using ClearResult = VoiceQualitySampleStore::ClearResult;
    std::function<Task<ClearResult>()> clear = [store = env_.sampleStore, now = env_.clock.now()] {
        return store->clear(now);
    };
    std::function<void(Controller&, std::optional<ClearResult>, std::string)> finish =
        [](Controller& controller, std::optional<ClearResult> result, std::string failure) {
            // An empty result means that the store threw; the summary is then left as it was.
            if (!result) {
                controller.updateQualitySampleOperation("clear", "error");
                controller.env_.console->writeOutputLine("[Settings] failed to clear quality samples: " + failure);
                return;
            }
            // The samples are gone and no sample of an earlier dictation is taken any more, but with the old key in
            // place the page must not promise that copies left behind are unreadable.
            if (!result->keyReplaced()) {
                controller.env_.console->writeOutputLine(
                    "[Settings] cleared quality samples, but their key could not be replaced, so copies left behind "
                    "may still be readable: " +
                    *result->keyReplacementFailure);
            }
            // Still a success when the key stayed the same: the samples are cleared, and the extra
            // flag lets the page word its message accordingly.
            controller.updateQualitySampleOperation("clear", "success", result->keyReplaced());
            controller.refreshQualitySampleSummary();
        };
    spawnTask(env_.context, awaitStore<ClearResult>(std::move(clear), weak_from_this(), std::move(finish)));
}

void VoiceWebSettingsWindowController::openQualitySamplesFolder() {
    if (!env_.sampleStore) return;
    // An empty path means that there is no place to show yet, so this ends with a console line.
    const std::filesystem::path file = env_.sampleStore->fileURL();
    if (file.empty()) {
        env_.console->writeOutputLine("[Settings] quality samples have no folder yet");
        return;
    }
    std::error_code error;
    // The error_code overload does not throw, and a missing file simply gives false; the folder
    // that would hold it is then shown instead.
    const std::filesystem::path target = std::filesystem::is_regular_file(file, error) ? file : file.parent_path();
    // Only a folder that is missing gets created and set to 0700, which leaves access to its owner
    // alone; an existing one keeps its mode. Errors are not reported, and the reveal is tried in
    // any case.
    if (!std::filesystem::exists(target, error)) {
        std::filesystem::create_directories(target, error);
        ::chmod(target.c_str(), 0700);
    }
    env_.windows.revealInFileBrowser(target);
}

// The sample store as the privacy area awaits it (SettingsStores.h).
Task<VoiceQualitySampleSummary> SampleStoreSettingsAdapter::summary(WallTime now) {
    // Like the other two operations below, this runs on the store's queue with its own copies of
    // the arguments, so the caller's thread does not do the store's work.
    std::function<VoiceQualitySampleSummary()> work = [store = store_, now] { return store->summary(now); };
    Task<VoiceQualitySampleSummary> operation = performOn<VoiceQualitySampleSummary>(store_->queue(), std::move(work));
    co_return co_await std::move(operation);
}

Task<std::int64_t> SampleStoreSettingsAdapter::exportPlaintext(std::filesystem::path destination, WallTime now) {
    std::function<std::int64_t()> work = [store = store_, destination, now] {
        // The cast fixes the type that the controller's optional count expects, whatever integer
        // type the store returns.
        return static_cast<std::int64_t>(store->exportPlaintext(destination, now));
    };
    Task<std::int64_t> operation = performOn<std::int64_t>(store_->queue(), std::move(work));
    co_return co_await std::move(operation);
}

Task<VoiceQualitySampleStore::ClearResult> SampleStoreSettingsAdapter::clear(WallTime now) {
    using Result = VoiceQualitySampleStore::ClearResult;
    // The result also carries a failed key replacement, so that case arrives as a value and not as
    // an exception.
    std::function<Result()> work = [store = store_, now] { return store->clear(now); };
    Task<Result> operation = performOn<Result>(store_->queue(), std::move(work));
    co_return co_await std::move(operation);
}

} // namespace kestrova
