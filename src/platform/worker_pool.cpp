/*
 * Runs queued tasks on pthreads that share one deque, guarded by m_lock and signalled through
 * m_ready. submit appends at the back and wakes one worker; work takes from the front and runs the
 * task with the lock released. shutdown sets m_stopping, which refuses new tasks but lets the
 * workers empty the deque before they are joined.
 */
#include "platform/worker_pool.h"

#include "platform/errno_map.h"
#include "platform/process_startup.h"

namespace platform {

// The comparison keeps 0 from wrapping round to a huge count: 8 gives 7, while 0 and 1 give 0, for
// which create makes an inline pool.
unsigned pooledWorkerCount(unsigned logicalProcessors) {
    return logicalProcessors > 1 ? logicalProcessors - 1 : 0;
}

base::Result<std::unique_ptr<WorkerPool>> WorkerPool::create(unsigned workers, std::size_t stackBytes) {
    std::unique_ptr<WorkerPool> pool(new WorkerPool());
    pool->m_inline = workers == 0;
    pthread_attr_t attributes;
    if (int rc = ::pthread_attr_init(&attributes); rc != 0)
        return base::fail(errorFromErrno(rc));
    int rc = ::pthread_attr_setstacksize(&attributes, stackBytes);
    for (unsigned i = 0; rc == 0 && i < workers; ++i) {
        pthread_t thread;
        rc = ::pthread_create(&thread, &attributes, &WorkerPool::threadMain, pool.get());
        if (rc == 0)
            pool->m_threads.push_back(thread);
    }
    ::pthread_attr_destroy(&attributes);
    if (rc != 0) {
        pool->shutdown();
        return base::fail(errorFromErrno(rc));
    }
    return pool;
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::submit(std::function<void()> task) {
    if (m_inline) {
        task();
        return;
    }
    {
        std::lock_guard guard(m_lock);
        if (m_stopping)
            return;
        m_tasks.push_back(std::move(task));
    }
    m_ready.notify_one();
}

void WorkerPool::shutdown() {
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_ready.notify_all();
    for (pthread_t thread : m_threads)
        ::pthread_join(thread, nullptr);
    // Lets shutdown run again, as the destructor does after an explicit call, without joining a
    // thread twice.
    m_threads.clear();
}

void* WorkerPool::threadMain(void* pool) {
    // Without its own signal stack a worker still runs; a signal then uses the thread's stack.
    (void)installAlternateSignalStack();
    static_cast<WorkerPool*>(pool)->work();
    return nullptr;
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(m_lock);
            m_ready.wait(guard, [this] { return m_stopping || !m_tasks.empty(); });
            // An empty queue here means m_stopping is set; a stopping worker with tasks left goes
            // on taking them.
            if (m_tasks.empty())
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

}  // namespace platform
