#include "KestrovaHost/Session/VoiceSessionBackgroundWork.h"

#include <mutex>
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
      startQueue_(std::make_unique<SerialQueue>("com.kestrova.session.transcription-start")),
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
    startQueue_.reset();
}

void VoiceSessionBackgroundWork::runStart(std::function<void()> start,
                                          std::function<void(std::exception_ptr)> completion) {
    startQueue_->async([gate = gate_, start = std::move(start), completion = std::move(completion)]() mutable {
        // A start queued behind one that outlived the owner would open a session nobody can end.
        if (!gate->isOpen()) return;
        std::exception_ptr failure;
        try {
            start();
        } catch (...) {
            failure = std::current_exception();
        }
        gate->post([completion = std::move(completion), failure] { completion(failure); });
    });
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
