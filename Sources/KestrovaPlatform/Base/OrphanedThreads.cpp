#include "KestrovaPlatform/Base/OrphanedThreads.h"

#include <mutex>
#include <utility>
#include <vector>

namespace kestrova {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
    bool exiting = false;
};

// Never freed: a thread still ending while the process exits may reach it after static destruction.
Registry& registry() {
    static Registry* const shared = new Registry;
    return *shared;
}

// Its destructor runs at exit, in reverse order of construction: constructed after a library's own exit hook was
// registered, it joins the orphans before that hook frees the library's state.
struct ExitJoin {
    ~ExitJoin() {
        {
            std::lock_guard lock(registry().mutex);
            registry().exiting = true;
        }
        OrphanedThreads::joinAll();
    }
};

void installExitJoin() { static ExitJoin join; }

} // namespace

void OrphanedThreads::prepare() {
    registry();
    installExitJoin();
}

void OrphanedThreads::adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> finished) {
    if (!thread.joinable()) return;
    prepare();
    std::vector<std::thread> done;
    {
        std::lock_guard lock(registry().mutex);
        if (registry().exiting && thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
            return;
        }
        auto& threads = registry().threads;
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->second && it->second->load() && it->first.get_id() != std::this_thread::get_id()) {
                done.push_back(std::move(it->first));
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
        threads.emplace_back(std::move(thread), std::move(finished));
    }
    // Finished threads only have their last instructions left: joining them is quick.
    for (auto& finishedThread : done) finishedThread.join();
}

void OrphanedThreads::joinAll() {
    for (;;) {
        std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
        {
            std::lock_guard lock(registry().mutex);
            threads.swap(registry().threads);
        }
        if (threads.empty()) return;
        for (auto& entry : threads) {
            if (entry.first.get_id() == std::this_thread::get_id()) {
                entry.first.detach();
            } else {
                entry.first.join();
            }
        }
    }
}

std::size_t OrphanedThreads::count() {
    std::lock_guard lock(registry().mutex);
    return registry().threads.size();
}

} // namespace kestrova
