// The worker threads one compressor or decompressor owns when a host asks for
// more than one thread. Tasks are objects the caller keeps (one per band slot,
// say), linked into the queue through their own pointer, so submitting never
// allocates. A group counts its tasks in flight and keeps the first exception
// one of them raised, which Wait hands to the waiting thread.
#ifndef VRJ_COMMON_THREAD_POOL_H
#define VRJ_COMMON_THREAD_POOL_H

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

class VrJTaskGroup;

class VrJTask {
public:
    VrJTask() = default;
    VrJTask(const VrJTask&) = delete;
    VrJTask& operator=(const VrJTask&) = delete;
    virtual void Run() = 0;

protected:
    ~VrJTask() = default;

private:
    friend class VrJThreadPool;
    VrJTask* m_next = nullptr;
    VrJTaskGroup* m_group = nullptr;
};

class VrJTaskGroup {
public:
    VrJTaskGroup() = default;
    VrJTaskGroup(const VrJTaskGroup&) = delete;
    VrJTaskGroup& operator=(const VrJTaskGroup&) = delete;

private:
    friend class VrJThreadPool;
    int m_pending = 0;  // guarded by the pool's mutex
    std::exception_ptr m_error;
};

class VrJThreadPool {
public:
    // The most threads one object may use; a host asking for more gets these.
    static constexpr int kMaxThreads = 64;

    // Starts `workers` threads (0 is allowed: then Wait runs every task).
    explicit VrJThreadPool(int workers);
    // Runs what is still queued, then joins every worker.
    ~VrJThreadPool();
    VrJThreadPool(const VrJThreadPool&) = delete;
    VrJThreadPool& operator=(const VrJThreadPool&) = delete;

    int Workers() const { return static_cast<int>(m_threads.size()); }

    // Queues task as a member of group. A task is never queued twice at
    // once: it may be submitted again once it was taken from the queue (from
    // its own Run, say, which may still be finishing), or after its group
    // was waited for.
    void Submit(VrJTaskGroup& group, VrJTask& task);
    // The same at the front of the queue: the next task a thread takes.
    // Without wake, called from one of the pool's workers, no sleeping
    // worker is woken: the caller, about to finish its own task, takes this
    // one itself (its caches hold what the task needs).
    void SubmitFirst(VrJTaskGroup& group, VrJTask& task, bool wake = true);
    // Returns once every task of group has run, running queued tasks on the
    // calling thread meanwhile. Raises the first exception a task of the
    // group raised (once; the group is clear afterwards).
    void Wait(VrJTaskGroup& group);
    // The same, running the group's own queued tasks before any other: a
    // waiter that needs its result soon runs what it waits for itself.
    void WaitOwn(VrJTaskGroup& group);
    // The same, running none but the group's own: a waiter that must not be
    // held up by another's long task, nor hold one up by taking it.
    void WaitOnly(VrJTaskGroup& group);

private:
    void stop_workers();
    VrJTask* pop_front();
    void worker();
    void run(VrJTask* task, std::unique_lock<std::mutex>& lock);
    enum Help { kAny, kOwnFirst, kOwnOnly };
    void wait(VrJTaskGroup& group, Help help);
    void submit(VrJTaskGroup& group, VrJTask& task, bool first, bool wake);

    std::mutex m_mutex;
    std::condition_variable m_work;  // a task was queued, or stop
    std::condition_variable m_done;  // a task finished
    VrJTask* m_head = nullptr;
    VrJTask* m_tail = nullptr;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// The number of threads an object uses for a host's request: 0 and 1 mean
// the host's thread alone; above kMaxThreads, kMaxThreads.
int vrj_thread_count(int requested);

#endif
