#pragma once
// The token sums of a whole Claude Code store: every session transcript and its subagents'.
//
// The transcripts are independent files, walked on a pool of threads. A response is counted
// once across the whole store, not once per file: a resumed session starts a new transcript
// that repeats responses of the one it resumed. Files are merged in one fixed order, and a
// response counts from the first file of that order that holds it, so the sums do not depend
// on which thread finished first.

#include "korvid/agents/claude_code/walk.hpp"

#include <cstddef>
#include <filesystem>
#include <vector>

namespace korvid::claude_code {

namespace stdfs = std::filesystem;

struct StoreSums {
    Totals totals;
    std::size_t sessions = 0; // session transcripts (subagents' not counted)
    std::size_t files = 0;    // transcripts read, subagents' included
};

// The transcripts of the store under `projects_dir` (~/.claude/projects): each project
// directory's UUID-named session files and their subagent files
// (<session>/subagents/agent-*.jsonl), regular files only, sorted by path. A directory that
// cannot be listed is skipped.
[[nodiscard]] std::vector<stdfs::path> store_transcripts(const stdfs::path& projects_dir);

// Walks the store on `workers` threads (1 walks it on the calling thread alone).
[[nodiscard]] StoreSums walk_store(const stdfs::path& projects_dir, unsigned workers);

} // namespace korvid::claude_code
