/*
 * Runs thread_pool::for_each_index with counting tasks and checks what the atomics hold after it
 * returns: how often each index ran, how many tasks overlapped, and whether any is still running
 * after a throw.
 */
#include "korvid/support/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvid {
namespace {

// Every index runs exactly once, on no more threads than asked for, whatever the pool's size
// against the count.
TEST(ThreadPool, RunsEachIndexOnceOnAtMostTheWorkersAsked) {
    struct Case {
        std::size_t count;
        unsigned workers;
    };
    for (const Case c :
         {Case{0, 4}, Case{1, 8}, Case{3, 8}, Case{1000, 1}, Case{1000, 7}, Case{5, 0}}) {
        std::vector<std::atomic<int>> runs(c.count);
        std::atomic<int> active{0};
        std::atomic<int> most{0};
        thread_pool::for_each_index(c.count, c.workers, [&](std::size_t i) {
            const int now = ++active;
            // Raises `most` to `now` unless a higher peak is already stored; a failed exchange
            // reloads `seen`, so another thread's higher value is not overwritten.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::yield();
            ++runs[i];
            --active;
        });
        for (std::size_t i = 0; i < c.count; ++i)
            EXPECT_EQ(runs[i].load(), 1) << c.count << "/" << c.workers << " index " << i;
        // Zero workers counts as one, so Case{5, 0} still has to run its five tasks, one at a
        // time.
        EXPECT_LE(most.load(), static_cast<int>(std::max(c.workers, 1u)));
    }
}

TEST(ThreadPool, ATaskThatThrowsFailsTheRunAfterTheOthersFinish) {
    std::atomic<int> running{0};
    EXPECT_THROW(thread_pool::for_each_index(200, 4,
                                             [&](std::size_t i) {
                                                 ++running;
                                                 std::this_thread::yield();
                                                 --running;
                                                 // Throws after the decrement, so the failing task
                                                 // does not itself leave `running` at 1.
                                                 if (i == 3)
                                                     throw std::runtime_error("bad file");
                                             }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0) << "no task may still run once the call has returned";
}

} // namespace
} // namespace korvid
