#include "KestrovaHost/Session/VoiceSessionBackgroundWork.h"

#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace kestrova {
namespace asio = boost::asio;

// The way back to the main queue; closed (queue none) when the owner goes, under the lock every post holds.
struct VoiceSessionBackgroundWork::Gate {
    std::mutex mutex;
    MainQueue* queue = nullptr;

    void post(std::function<void()> work) {
        std::lock_guard lock(mutex);
        if (queue) queue->post(std::move(work));
    }
    bool isOpen() {
        std::lock_guard lock(mutex);
        return queue != nullptr;
    }
};

VoiceSessionBackgroundWork::VoiceSessionBackgroundWork(MainQueue& mainQueue)
    : gate_(std::make_shared<Gate>()),
      snapshotQueue_(std::make_unique<SerialQueue>("com.kestrova.session.field-snapshot")) {
    gate_->queue = &mainQueue;
}

VoiceSessionBackgroundWork::~VoiceSessionBackgroundWork() {
    {
        std::lock_guard lock(gate_->mutex);
        gate_->queue = nullptr;
    }
    // Waits for the work in progress: the snapshot reads through objects the owner is about to destroy.
    snapshotQueue_.reset();
    for (StartThread& start : startThreads_) start.thread.join();
}

void VoiceSessionBackgroundWork::joinFinishedStarts() {
    std::erase_if(startThreads_, [](StartThread& start) {
        if (!start.finished->load()) return false;
        start.thread.join();
        return true;
    });
}

void VoiceSessionBackgroundWork::runStart(std::function<void()> start,
                                          std::function<void(std::exception_ptr)> completion) {
    joinFinishedStarts();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([gate = gate_, lock = startLock_, start = std::move(start), completion = std::move(completion),
                        finished]() mutable {
        {
            std::lock_guard running(*lock);
            // A start that waited for one that outlived the owner would open a session nobody can end.
            if (gate->isOpen()) {
                std::exception_ptr failure;
                try {
                    start();
                } catch (...) {
                    failure = std::current_exception();
                }
                gate->post([completion = std::move(completion), failure] { completion(failure); });
            }
        }
        // What the start holds (the recogniser among it) is let go here, not after the end is announced.
        start = nullptr;
        completion = nullptr;
        finished->store(true);
    });
    startThreads_.push_back({std::move(thread), std::move(finished)});
}

std::function<void(const VoiceRealtimeEvent&)> VoiceSessionBackgroundWork::mainQueueEventRelay(
    std::function<void(VoiceRealtimeEvent)> deliver) {
    auto shared = std::make_shared<const std::function<void(VoiceRealtimeEvent)>>(std::move(deliver));
    return [gate = gate_, shared](const VoiceRealtimeEvent& event) {
        gate->post([shared, event] { (*shared)(event); });
    };
}

namespace {

using SnapshotCapture = std::function<TranscriptionSessionAXSnapshot()>;

struct SnapshotInitiation {
    SerialQueue* queue;

    template <typename Handler>
    void operator()(Handler&& handler, SnapshotCapture capture) const {
        auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        // Keeps the task's executor from running out of work while the read runs elsewhere.
        auto executor = asio::prefer(asio::get_associated_executor(*shared), asio::execution::outstanding_work.tracked);
        queue->async([shared, executor, capture = std::move(capture)]() mutable {
            std::exception_ptr failure;
            std::optional<TranscriptionSessionAXSnapshot> snapshot;
            try {
                snapshot.emplace(capture());
            } catch (...) {
                failure = std::current_exception();
            }
            asio::post(executor, [shared, failure, snapshot = std::move(snapshot)]() mutable {
                (*shared)(failure, std::move(snapshot));
            });
        });
    }
};

} // namespace

Task<TranscriptionSessionAXSnapshot> VoiceSessionBackgroundWork::captureSnapshot(SnapshotCapture capture) {
    SnapshotInitiation initiation{snapshotQueue_.get()};
    std::optional<TranscriptionSessionAXSnapshot> snapshot =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(std::exception_ptr, std::optional<TranscriptionSessionAXSnapshot>)>(
            initiation, asio::use_awaitable, std::move(capture));
    co_return std::move(*snapshot);
}

} // namespace kestrova
