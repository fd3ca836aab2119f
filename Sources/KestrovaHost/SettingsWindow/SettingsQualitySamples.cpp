// The privacy area's quality samples: the summary shown, and export, clear and reveal with their status objects.
#include <ctime>
#include <sys/stat.h>

#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaHost/SettingsWindow/VoiceWebSettingsWindowController.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

namespace {

using Controller = VoiceWebSettingsWindowController;

Task<void> readSummary(std::shared_ptr<SettingsQualitySampleStore> store, std::weak_ptr<Controller> weak, WallTime now,
                       std::function<void(Controller&, std::optional<VoiceQualitySampleSummary>, std::string)> finish) {
    std::optional<VoiceQualitySampleSummary> summary;
    std::string failure;
    try {
        summary = co_await store->summary(now);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (auto self = weak.lock()) finish(*self, std::move(summary), std::move(failure));
}

Task<void> runStoreOperation(std::shared_ptr<SettingsQualitySampleStore> store, std::weak_ptr<Controller> weak,
                             std::optional<std::filesystem::path> exportDestination, WallTime now,
                             std::function<void(Controller&, std::optional<std::string>)> finish) {
    std::optional<std::string> failure;
    try {
        if (exportDestination) {
            (void)co_await store->exportPlaintext(*exportDestination, now);
        } else {
            co_await store->clear(now);
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (auto self = weak.lock()) finish(*self, std::move(failure));
}

} // namespace

void VoiceWebSettingsWindowController::refreshQualitySampleSummary() {
    if (!env_.sampleStore) return;
    spawnTask(env_.context,
              readSummary(env_.sampleStore, weak_from_this(), env_.clock.now(),
                          [](Controller& self, std::optional<VoiceQualitySampleSummary> summary, std::string failure) {
                              if (summary) {
                                  self.qualitySampleSummary_ = *summary;
                                  self.qualitySampleSummaryAvailable_ = true;
                                  self.sendState();
                                  return;
                              }
                              self.qualitySampleSummaryAvailable_ = false;
                              self.sendState();
                              self.env_.console->writeOutputLine(
                                  "[Settings] failed to read quality sample summary: " + failure);
                          }));
}

nlohmann::json VoiceWebSettingsWindowController::qualitySampleSummaryPayload() const {
    nlohmann::json payload{{"sampleCount", qualitySampleSummary_.sampleCount},
                           {"completedEditObservationCount", qualitySampleSummary_.completedEditObservationCount},
                           {"encryptedBytes", qualitySampleSummary_.encryptedBytes},
                           {"retentionDays", 30},
                           {"maximumSampleCount", 1000},
                           {"encryptedAtRest", true},
                           {"available", qualitySampleSummaryAvailable_}};
    if (qualitySampleSummary_.newestSampleAt) payload["newestSampleAt"] = dates::iso8601(*qualitySampleSummary_.newestSampleAt);
    return payload;
}

void VoiceWebSettingsWindowController::updateQualitySampleOperation(const std::string& action, const std::string& status) {
    ++qualitySampleOperationRevision_;
    qualitySampleOperation_ =
        nlohmann::json{{"revision", qualitySampleOperationRevision_}, {"action", action}, {"status", status}};
    sendState();
}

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
    updateQualitySampleOperation("export", "working");
    std::weak_ptr<Controller> weak = weak_from_this();
    env_.windows.runSavePanel(options, window_.get(), [weak](std::optional<std::filesystem::path> chosen) {
        auto self = weak.lock();
        if (!self) return;
        if (!chosen || chosen->empty() || !self->env_.sampleStore) {
            self->updateQualitySampleOperation("export", "cancelled");
            return;
        }
        spawnTask(self->env_.context,
                  runStoreOperation(self->env_.sampleStore, weak, *chosen, self->env_.clock.now(),
                                    [](Controller& controller, std::optional<std::string> failure) {
                                        if (failure) {
                                            controller.updateQualitySampleOperation("export", "error");
                                            controller.env_.console->writeOutputLine(
                                                "[Settings] failed to export quality samples: " + *failure);
                                            return;
                                        }
                                        controller.updateQualitySampleOperation("export", "success");
                                        controller.refreshQualitySampleSummary();
                                    }));
    });
}

void VoiceWebSettingsWindowController::clearQualitySamples() {
    updateQualitySampleOperation("clear", "working");
    if (!env_.sampleStore) {
        updateQualitySampleOperation("clear", "error");
        return;
    }
    spawnTask(env_.context, runStoreOperation(env_.sampleStore, weak_from_this(), std::nullopt, env_.clock.now(),
                                              [](Controller& controller, std::optional<std::string> failure) {
                                                  if (failure) {
                                                      controller.updateQualitySampleOperation("clear", "error");
                                                      controller.env_.console->writeOutputLine(
                                                          "[Settings] failed to clear quality samples: " + *failure);
                                                      return;
                                                  }
                                                  controller.updateQualitySampleOperation("clear", "success");
                                                  controller.refreshQualitySampleSummary();
                                              }));
}

void VoiceWebSettingsWindowController::openQualitySamplesFolder() {
    if (!env_.sampleStore) return;
    const std::filesystem::path file = env_.sampleStore->fileURL();
    if (file.empty()) {
        env_.console->writeOutputLine("[Settings] quality samples have no folder yet");
        return;
    }
    std::error_code error;
    const std::filesystem::path target = std::filesystem::is_regular_file(file, error) ? file : file.parent_path();
    if (!std::filesystem::exists(target, error)) {
        std::filesystem::create_directories(target, error);
        ::chmod(target.c_str(), 0700);
    }
    env_.windows.revealInFileBrowser(target);
}

} // namespace kestrova
