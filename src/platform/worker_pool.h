// The I/O context's pool of worker threads. Each worker runs with a stack of kWorkerStackBytes
// and its own alternate signal stack. Tasks run in submission order on whichever worker is free;
// a pool without workers runs each task on the submitting thread before submit returns.
// Shutdown (also from the destructor) lets the queued tasks finish, then joins every worker.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"

namespace platform {

inline constexpr std::size_t kWorkerStackBytes = 16 * 1024 * 1024;

// Workers for a machine with this many logical processors: one fewer, the main thread being
// the remaining one.
unsigned pooledWorkerCount(unsigned logicalProcessors);

class WorkerPool {
public:
    // Starts the workers; a thread that cannot be started stops the ones already running and
    // fails with the system's error.
    static base::Result<std::unique_ptr<WorkerPool>> create(unsigned workers,
                                                            std::size_t stackBytes = kWorkerStackBytes);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned workerCount() const { return static_cast<unsigned>(m_threads.size()); }

    // Queues a task. After shutdown, tasks are dropped.
    void submit(std::function<void()> task);

    void shutdown();

private:
    WorkerPool() = default;
    static void* threadMain(void* pool);
    void work();

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::vector<pthread_t> m_threads;
    bool m_inline = false;  // no workers: tasks run on the submitting thread
};

}  // namespace platform
