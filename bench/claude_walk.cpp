// Walks every session of a Claude Code store, and its subagents, on a pool of threads and
// prints the token sums of the whole store:
//   HOME=<dir> claude_walk [workers]
// prints {"input":…,"output":…,"cache_read":…,"cache_creation":…,"sessions":…}, where
// "input" is uncached input alone, as usage reports count it. `workers` defaults to the
// machine's hardware threads; 1 walks the store on one thread.

#include "korvid/agents/claude_code/store.hpp"
#include "korvid/agents/claude_code/store_walk.hpp"
#include "korvid/support/thread_pool.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const unsigned workers = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10))
                                      : korvid::thread_pool::default_workers();
    const auto sums =
        korvid::claude_code::walk_store(korvid::claude_code::detail::projects_dir(), workers);
    const auto& t = sums.totals;
    std::printf("{\"input\":%lld,\"output\":%lld,\"cache_read\":%lld,\"cache_creation\":%lld,"
                "\"sessions\":%zu}\n",
                static_cast<long long>(t.input_uncached), static_cast<long long>(t.output),
                static_cast<long long>(t.cache_read), static_cast<long long>(t.cache_creation),
                sums.sessions);
    return 0;
}
