#pragma once
// A fixed set of worker threads sharing one run of numbered tasks. Work is handed out one
// index at a time, so no more tasks are in flight than there are workers, and what a task
// holds while it runs is all the run holds beyond its results.

#include <cstddef>
#include <functional>

namespace korvid::thread_pool {

// The workers worth starting on this machine: its hardware threads, at least one, at most
// `cap`.
[[nodiscard]] unsigned default_workers(unsigned cap = 16) noexcept;

// Runs `task(i)` for every i in [0, count) on at most `workers` threads (the calling thread
// is one of them) and returns when all have finished. Each index runs exactly once, in no
// set order. The first exception a task throws is rethrown here once the others are done;
// the indices not yet started are then skipped.
void for_each_index(std::size_t count, unsigned workers,
                    const std::function<void(std::size_t)>& task);

} // namespace korvid::thread_pool
