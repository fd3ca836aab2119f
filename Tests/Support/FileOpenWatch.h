// Watches the program's openings of files with the given names through the file helpers' fault seam (one watch or
// other hook at a time): how many there were, and how many happened on the thread that made the watch (in the
// session tests, the main thread). Never fails an opening.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova::testing {

class FileOpenWatch {
public:
    explicit FileOpenWatch(std::set<std::string> fileNames)
        : fileNames_(std::move(fileNames)),
          hook_([this](filesystem::FileOperation operation, const std::filesystem::path& path) {
              if (operation == filesystem::FileOperation::open && fileNames_.contains(path.filename().string())) {
                  std::lock_guard lock(mutex_);
                  ++opens_;
                  if (std::this_thread::get_id() == watchingThread_) ++opensOnWatchingThread_;
              }
              return 0;
          }) {}

    int opens() const {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    int opensOnWatchingThread() const {
        std::lock_guard lock(mutex_);
        return opensOnWatchingThread_;
    }

private:
    const std::set<std::string> fileNames_;
    const std::thread::id watchingThread_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    int opens_ = 0;
    int opensOnWatchingThread_ = 0;
    filesystem::ScopedFaultHook hook_;
};

} // namespace kestrova::testing
