#include "korvid/agents/claude_code/store_walk.hpp"

#include "korvid/agents/claude_code/store.hpp"
#include "korvid/support/thread_pool.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace korvid::claude_code {

namespace {

using Responses = std::unordered_map<std::string, Usage>;

bool regular_file(const stdfs::directory_entry& entry) {
    std::error_code ec;
    return entry.symlink_status(ec).type() == stdfs::file_type::regular;
}

// The entries of `dir`, or none when it cannot be listed.
std::vector<stdfs::directory_entry> listing(const stdfs::path& dir) {
    std::vector<stdfs::directory_entry> entries;
    std::error_code ec;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    return entries;
}

// Folds walks into the sums in file order, whatever order they finish in. A walk that
// finishes ahead of an earlier file waits here; what waits is its totals and its responses
// by key, never the file, and the store-wide set of keys grows to hold them all anyway.
class OrderedMerge {
  public:
    explicit OrderedMerge(std::size_t files) : pending_(files), ready_(files, 0) {}

    void put(std::size_t index, std::optional<SessionWalk> walk) {
        const std::lock_guard lock(mutex_);
        if (walk)
            pending_[index] = {walk->totals, std::move(walk->responses)};
        ready_[index] = 1;
        while (next_ < pending_.size() && ready_[next_]) {
            fold(pending_[next_]);
            pending_[next_] = {};
            ++next_;
        }
    }

    [[nodiscard]] Totals totals() const { return totals_; }

  private:
    struct Walked {
        Totals totals;
        Responses responses;
    };

    // The file's totals, less the responses an earlier file already counted: the keys the
    // store-wide set refuses are left behind by the merge (which moves the others' nodes
    // without copying them).
    void fold(Walked& walked) {
        seen_.merge(walked.responses);
        for (const auto& [key, usage] : walked.responses) {
            walked.totals.input_uncached -= usage.input_tokens;
            walked.totals.cache_creation -= usage.cache_creation_input_tokens;
            walked.totals.cache_read -= usage.cache_read_input_tokens;
            walked.totals.output -= usage.output_tokens;
            walked.totals.api_calls -= 1;
        }
        totals_ += walked.totals;
    }

    std::mutex mutex_;
    std::vector<Walked> pending_;
    std::vector<char> ready_;
    std::size_t next_ = 0;
    Responses seen_;
    Totals totals_;
};

} // namespace

std::vector<stdfs::path> store_transcripts(const stdfs::path& projects_dir) {
    std::vector<stdfs::path> files;
    for (const auto& project : listing(projects_dir)) {
        std::error_code ec;
        if (!project.is_directory(ec))
            continue;
        for (const auto& entry : listing(project.path())) {
            const stdfs::path& path = entry.path();
            if (path.extension() != ".jsonl" || !detail::is_session_uuid(path.stem().string()) ||
                !regular_file(entry))
                continue;
            files.push_back(path);
            const stdfs::path subagents = path.parent_path() / path.stem() / "subagents";
            if (!stdfs::is_directory(stdfs::symlink_status(subagents, ec)))
                continue;
            for (const auto& sub : listing(subagents)) {
                if (detail::is_subagent_transcript(sub.path()) && regular_file(sub))
                    files.push_back(sub.path());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

StoreSums walk_store(const stdfs::path& projects_dir, unsigned workers) {
    const std::vector<stdfs::path> files = store_transcripts(projects_dir);
    StoreSums sums;
    sums.files = files.size();
    for (const auto& file : files)
        sums.sessions += detail::is_subagent_transcript(file) ? 0 : 1;
    OrderedMerge merge(files.size());
    thread_pool::for_each_index(files.size(), workers,
                                [&](std::size_t i) { merge.put(i, walk_session(files[i])); });
    sums.totals = merge.totals();
    return sums;
}

} // namespace korvid::claude_code
