#pragma once
// Large commits for the rows that measure what the size of the recent history costs: each
// commit's files new in every line, so that each patch is whole (`files` files of about 2 MB).

#include "testkit/scoped_env.hpp"
#include "testkit/testkit.hpp"

#include <chrono>
#include <fmt/format.h>

#include <string>

namespace korvid_bench {

inline constexpr int LARGE_FILE_LINES = 40'000; // about 2 MB a file

inline void write_large_commit(const korvid::testkit::GitRepo& repo, int commit, int files) {
    for (int f = 0; f < files; ++f) {
        std::string text;
        text.reserve(static_cast<std::size_t>(LARGE_FILE_LINES) * 52);
        for (int line = 0; line < LARGE_FILE_LINES; ++line)
            text += fmt::format("commit {:6} file {} row {:6}: generated data {:08x}\n", commit, f,
                                line, static_cast<unsigned>(line * 2654435761U));
        repo.write(fmt::format("data/f{}.txt", f), text);
    }
}

// `count` large commits of `files` files each, committed an hour ago ("chore: data <n>"): made
// before any attestation a row writes afterwards. Answers the last one's id.
inline std::string commit_large_an_hour_ago(const korvid::testkit::GitRepo& repo, int count,
                                            int files) {
    korvid::testkit::ScopedEnv earlier;
    const auto hour_ago =
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1))
            .count();
    earlier.set("GIT_COMMITTER_DATE", fmt::format("{} +0000", hour_ago));
    std::string last;
    for (int c = 0; c < count; ++c) {
        write_large_commit(repo, c, files);
        last = repo.commit_all(fmt::format("chore: data {}", c));
    }
    return last;
}

} // namespace korvid_bench
