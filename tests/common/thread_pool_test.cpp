// The worker pool under the threaded compressor and decompressor: every task
// runs once, a group's Wait sees all of its tasks done and the first
// exception, and a pool torn down with work queued still runs it.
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
