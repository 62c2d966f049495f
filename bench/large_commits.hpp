#pragma once
// Large commits for the rows that measure what the size of the recent history costs: each
// commit's files new in every line, so that each patch is whole (`files` files of about 2 MB).

#include "testkit/testkit.hpp"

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

} // namespace korvid_bench
