// Worker threads with an intrusive task queue; see thread_pool.h.
#include "common/thread_pool.h"

VrJThreadPool::VrJThreadPool(int workers) {
    if (workers > kMaxThreads) workers = kMaxThreads;
    m_threads.reserve(static_cast<std::size_t>(workers > 0 ? workers : 0));
    try {
        for (int i = 0; i < workers; ++i) m_threads.emplace_back([this] { worker(); });
    } catch (...) {
        // Fewer threads than asked (the system refused one): stop those
        // started, then report; Wait would still finish every task alone.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_work.notify_all();
        for (auto& t : m_threads) t.join();
        throw;
    }
}

VrJThreadPool::~VrJThreadPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_all();
    for (auto& t : m_threads) t.join();
    // Without workers nothing ran what is left; run it here so no group is
    // left waiting for it.
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_head) {
        VrJTask* task = m_head;
        m_head = task->m_next;
        if (!m_head) m_tail = nullptr;
        run(task, lock);
    }
}

void VrJThreadPool::Submit(VrJTaskGroup& group, VrJTask& task) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        task.m_next = nullptr;
        task.m_group = &group;
        ++group.m_pending;
        if (m_tail)
            m_tail->m_next = &task;
        else
            m_head = &task;
        m_tail = &task;
    }
    m_work.notify_one();
}

// Called with the lock held; runs the task unlocked.
void VrJThreadPool::run(VrJTask* task, std::unique_lock<std::mutex>& lock) {
    VrJTaskGroup* group = task->m_group;
    lock.unlock();
    std::exception_ptr error;
    try {
        task->Run();
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    if (error && !group->m_error) group->m_error = error;
    --group->m_pending;
    m_done.notify_all();
}

void VrJThreadPool::worker() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [this] { return m_stop || m_head; });
        if (!m_head) return;  // stopping and nothing left
        VrJTask* task = m_head;
        m_head = task->m_next;
        if (!m_head) m_tail = nullptr;
        run(task, lock);
    }
}

void VrJThreadPool::Wait(VrJTaskGroup& group) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (group.m_pending > 0) {
        if (m_head) {
            // Help: whatever is queued first, of any group, runs here.
            VrJTask* task = m_head;
            m_head = task->m_next;
            if (!m_head) m_tail = nullptr;
            run(task, lock);
        } else {
            m_done.wait(lock);
        }
    }
    std::exception_ptr error = group.m_error;
    group.m_error = nullptr;
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

int vrj_thread_count(int requested) {
    if (requested < 1) return 1;
    return requested > VrJThreadPool::kMaxThreads ? VrJThreadPool::kMaxThreads : requested;
}
