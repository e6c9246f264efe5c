// The worker pool under the threaded compressor and decompressor: every task
// runs once, a group's Wait (and WaitOwn) sees all of its tasks done and the
// first exception, and a pool torn down with work queued still runs it.
#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "vrjpeg.h"

namespace {

struct CountTask : VrJTask {
    std::atomic<int>* runs = nullptr;
    int value = 0;
    int result = 0;
    bool fail = false;
    void Run() override {
        if (fail) throw std::runtime_error("task failed");
        result = value * value;
        runs->fetch_add(1);
    }
};

TEST(ThreadPool, EveryTaskRunsOnceAndWaitSeesItsResults) {
    for (int workers : {0, 1, 3, 8}) {
        VrJThreadPool pool(workers);
        std::atomic<int> runs{0};
        std::vector<CountTask> tasks(200);
        for (int round = 0; round < 3; ++round) {  // tasks are reused after Wait
            VrJTaskGroup group;
            for (int i = 0; i < 200; ++i) {
                tasks[i].runs = &runs;
                tasks[i].value = i + round;
                pool.Submit(group, tasks[i]);
            }
            pool.Wait(group);
            for (int i = 0; i < 200; ++i) ASSERT_EQ(tasks[i].result, (i + round) * (i + round));
        }
        EXPECT_EQ(runs.load(), 600) << workers << " workers";
    }
}

// WaitOwn runs its group's queued tasks first (with no workers, the others
// stay queued, whatever their place in the queue) and raises the group's error.
TEST(ThreadPool, WaitOwnTakesItsGroupsTasksFirst) {
    for (int workers : {0, 2}) {
        VrJThreadPool pool(workers);
        std::atomic<int> runs{0};
        std::vector<CountTask> a(30), b(30);
        VrJTaskGroup ga, gb;
        for (int i = 0; i < 30; ++i) {
            a[i].runs = b[i].runs = &runs;
            a[i].value = b[i].value = i;
            a[i].fail = i == 29;
            pool.Submit(gb, b[i]);  // the other group's first, in between and last
            pool.Submit(ga, a[i]);
        }
        EXPECT_THROW(pool.WaitOwn(ga), std::runtime_error);
        for (int i = 0; i < 29; ++i) ASSERT_EQ(a[i].result, i * i);
        if (workers == 0) {
            EXPECT_EQ(runs.load(), 29);
        }
        pool.WaitOwn(gb);
        for (int i = 0; i < 30; ++i) ASSERT_EQ(b[i].result, i * i);
        EXPECT_EQ(runs.load(), 59);
    }
}

// WaitOnly runs none but its group's tasks: with no workers, what another
// group queued before them stays queued.
TEST(ThreadPool, WaitOnlyTakesNothingElse) {
    for (int workers : {0, 2}) {
        VrJThreadPool pool(workers);
        std::atomic<int> runs{0};
        std::vector<CountTask> a(10), b(10);
        VrJTaskGroup ga, gb;
        for (int i = 0; i < 10; ++i) {
            a[i].runs = b[i].runs = &runs;
            a[i].value = b[i].value = i;
            pool.Submit(gb, b[i]);
            pool.Submit(ga, a[i]);
        }
        pool.WaitOnly(ga);
        for (int i = 0; i < 10; ++i) ASSERT_EQ(a[i].result, i * i);
        if (workers == 0) {
            EXPECT_EQ(runs.load(), 10);
        }
        pool.WaitOnly(gb);
        for (int i = 0; i < 10; ++i) ASSERT_EQ(b[i].result, i * i);
        EXPECT_EQ(runs.load(), 20);
    }
}

// SubmitFirst puts a task before every queued one.
TEST(ThreadPool, SubmitFirstGoesToTheFront) {
    struct OrderTask : VrJTask {
        std::vector<int>* order = nullptr;
        int id = 0;
        void Run() override { order->push_back(id); }
    };
    VrJThreadPool pool(0);
    std::vector<int> order;
    OrderTask t[4];
    VrJTaskGroup group;
    for (int i = 0; i < 4; ++i) {
        t[i].order = &order;
        t[i].id = i;
    }
    pool.Submit(group, t[0]);
    pool.SubmitFirst(group, t[1]);
    pool.Submit(group, t[2]);
    pool.SubmitFirst(group, t[3]);
    pool.Wait(group);
    EXPECT_EQ(order, (std::vector<int>{3, 1, 0, 2}));
}

// A task that queues itself again from its Run (a chain, one step per run):
// the group's Wait sees the whole chain.
struct ChainTask : VrJTask {
    VrJThreadPool* pool = nullptr;
    VrJTaskGroup* group = nullptr;
    int left = 0;
    int runs = 0;
    void Run() override {
        ++runs;
        if (--left > 0) pool->Submit(*group, *this);
    }
};

TEST(ThreadPool, ATaskQueuesItselfAgainFromItsRun) {
    for (int workers : {0, 1, 4}) {
        VrJThreadPool pool(workers);
        VrJTaskGroup group;
        std::vector<ChainTask> chains(6);
        for (ChainTask& c : chains) {
            c.pool = &pool;
            c.group = &group;
            c.left = 500;
            pool.Submit(group, c);
        }
        pool.Wait(group);
        for (const ChainTask& c : chains) EXPECT_EQ(c.runs, 500) << workers << " workers";
    }
}

TEST(ThreadPool, GroupsAreWaitedForSeparatelyAndErrorsReachTheirOwn) {
    VrJThreadPool pool(4);
    std::atomic<int> runs{0};
    std::vector<CountTask> a(50), b(50);
    VrJTaskGroup ga, gb;
    for (int i = 0; i < 50; ++i) {
        a[i].runs = b[i].runs = &runs;
        a[i].value = b[i].value = i;
        b[i].fail = (i == 17 || i == 40);
        pool.Submit(ga, a[i]);
        pool.Submit(gb, b[i]);
    }
    EXPECT_THROW(pool.Wait(gb), std::runtime_error);
    pool.Wait(ga);  // unaffected by the other group's failure
    for (int i = 0; i < 50; ++i) EXPECT_EQ(a[i].result, i * i);
    pool.Wait(gb);  // the error was handed over once
    EXPECT_EQ(runs.load(), 98);
}

TEST(ThreadPool, LibraryExceptionsKeepTheirClass) {
    struct Raise : VrJTask {
        void Run() override { VrJExcept_BadJPEGStream::raise(__FILE__, __LINE__); }
    } task;
    VrJThreadPool pool(2);
    VrJTaskGroup group;
    pool.Submit(group, task);
    EXPECT_THROW(pool.Wait(group), VrJExcept_BadJPEGStream);
}

TEST(ThreadPool, DestructionRunsWhatIsQueued) {
    std::atomic<int> runs{0};
    std::vector<CountTask> tasks(64);
    for (int workers : {0, 2}) {
        VrJTaskGroup group;
        {
            VrJThreadPool pool(workers);
            for (auto& t : tasks) {
                t.runs = &runs;
                pool.Submit(group, t);
            }
        }
    }
    EXPECT_EQ(runs.load(), 128);
}

TEST(ThreadPool, ThreadCountsAreBounded) {
    EXPECT_EQ(vrj_thread_count(-3), 1);
    EXPECT_EQ(vrj_thread_count(0), 1);
    EXPECT_EQ(vrj_thread_count(1), 1);
    EXPECT_EQ(vrj_thread_count(8), 8);
    EXPECT_EQ(vrj_thread_count(1000), VrJThreadPool::kMaxThreads);
}

}  // namespace
