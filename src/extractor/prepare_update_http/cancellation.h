// A cancellation request shared between the thread that asks and the task that obeys. Tasks
// check it between steps and while they wait for the network or the clock; a cancelled task
// ends with Canceled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace prepare_update_http {

class Cancellation {
public:
    void cancel() {
        {
            std::lock_guard guard(m_lock);
            m_canceled.store(true, std::memory_order_release);
        }
        m_changed.notify_all();
    }
    bool canceled() const { return m_canceled.load(std::memory_order_acquire); }

    // Waits up to the given time or until cancelled; true when cancelled.
    bool waitFor(std::chrono::nanoseconds duration) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, duration, [this] { return canceled(); });
    }

private:
    std::atomic<bool> m_canceled{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
};

}  // namespace prepare_update_http
