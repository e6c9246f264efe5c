// Worker threads with an intrusive task queue; see thread_pool.h.
#include "common/thread_pool.h"

namespace {

// The pool whose worker this thread is, if any.
thread_local const VrJThreadPool* t_workerOf = nullptr;

}  // namespace

VrJThreadPool::VrJThreadPool(int workers) {
    if (workers > kMaxThreads) workers = kMaxThreads;
    m_threads.reserve(static_cast<std::size_t>(workers > 0 ? workers : 0));
    try {
        for (int i = 0; i < workers; ++i) m_threads.emplace_back([this] { worker(); });
    } catch (...) {
        // Fewer threads than asked (the system refused one): stop those
        // started, then report.
        stop_workers();
        throw;
    }
}

VrJThreadPool::~VrJThreadPool() {
    stop_workers();
    // Without workers nothing ran what is left; run it here so no group is
    // left waiting for it.
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_head) run(pop_front(), lock);
}

void VrJThreadPool::stop_workers() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_all();
    for (auto& t : m_threads) t.join();
}

// Called with the lock held and the queue not empty.
VrJTask* VrJThreadPool::pop_front() {
    VrJTask* task = m_head;
    m_head = task->m_next;
    if (!m_head) m_tail = nullptr;
    return task;
}

void VrJThreadPool::Submit(VrJTaskGroup& group, VrJTask& task) { submit(group, task, false, true); }

void VrJThreadPool::SubmitFirst(VrJTaskGroup& group, VrJTask& task, bool wake) {
    // Only a worker goes on to take the next task; another thread wakes one.
    submit(group, task, true, wake || t_workerOf != this);
}

void VrJThreadPool::submit(VrJTaskGroup& group, VrJTask& task, bool first, bool wake) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        task.m_group = &group;
        ++group.m_pending;
        if (first) {
            task.m_next = m_head;
            m_head = &task;
            if (!m_tail) m_tail = &task;
        } else {
            task.m_next = nullptr;
            if (m_tail)
                m_tail->m_next = &task;
            else
                m_head = &task;
            m_tail = &task;
        }
    }
    if (wake) m_work.notify_one();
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
    t_workerOf = this;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [this] { return m_stop || m_head; });
        if (!m_head) return;  // stopping and nothing left
        run(pop_front(), lock);
    }
}

void VrJThreadPool::Wait(VrJTaskGroup& group) { wait(group, kAny); }

void VrJThreadPool::WaitOwn(VrJTaskGroup& group) { wait(group, kOwnFirst); }

void VrJThreadPool::WaitOnly(VrJTaskGroup& group) { wait(group, kOwnOnly); }

void VrJThreadPool::wait(VrJTaskGroup& group, Help help) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (group.m_pending > 0) {
        // Help: the first queued task runs here, or the group's first.
        VrJTask* prev = nullptr;
        VrJTask* task = m_head;
        while (help != kAny && task && task->m_group != &group) {
            prev = task;
            task = task->m_next;
        }
        if (!task && m_head && help == kOwnFirst) {
            prev = nullptr;
            task = m_head;
        }
        if (task) {
            (prev ? prev->m_next : m_head) = task->m_next;
            if (m_tail == task) m_tail = prev;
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
