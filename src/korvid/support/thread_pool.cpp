/*
 * Spreads numbered tasks over threads that all draw from one atomic counter, so a slow task holds
 * up only the thread running it. The caller runs the same loop as the threads it starts, joins
 * them, and only then looks at the stored exception.
 */
#include "korvid/support/thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace korvid::thread_pool {

unsigned default_workers(unsigned cap) noexcept {
    // May be 0 when the count is unknown; the clamp makes that 1. A `cap` of 0 is raised too,
    // since clamp needs its bounds in order.
    const unsigned hardware = std::thread::hardware_concurrency();
    return std::clamp(hardware, 1u, std::max(cap, 1u));
}

void for_each_index(std::size_t count, unsigned workers,
                    const std::function<void(std::size_t)>& task) {
    if (count == 0)
        return;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    const auto work = [&] {
        for (;;) {
            if (failed.load(std::memory_order_relaxed))
                return;
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count)
                return;
            try {
                task(i);
            } catch (...) {
                const std::lock_guard lock(error_mutex);
                if (!error)
                    error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };
    // `count` is at least 1 here, so the subtraction cannot wrap: 8 workers for 3 tasks give 2
    // extra threads.
    const std::size_t extra =
        std::min<std::size_t>(std::max(workers, 1u), count) - 1; // the caller works too
    std::vector<std::thread> threads;
    threads.reserve(extra);
    try {
        for (std::size_t t = 0; t < extra; ++t)
            threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones started and the caller finish the run.
    }
    work();
    for (auto& thread : threads)
        thread.join();
    if (error)
        std::rethrow_exception(error);
}

} // namespace korvid::thread_pool
