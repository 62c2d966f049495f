#pragma once
// The state a row's files are in when its timing starts, made the same wherever it runs.
// A setup that has just written its files leaves them dirty, and the first read of each
// after the write also updates its access time (relatime), dirtying the inode again: the
// first timed passes would then pay for write-back and inode updates that the later passes,
// and a baseline timed after them, do not, by an amount that depends on the disk and on
// what else the machine has just written.

#include "barework.hpp"

#include <unistd.h>

#include <filesystem>
#include <vector>

namespace korvid_bench {

// The setup's writes flushed, each file read once (its pages cached, its access time
// settled) and that update flushed as well: every timed pass, of a row and of its
// baseline, meets the same warm and clean files.
inline void settle(const std::vector<std::filesystem::path>& files) {
    ::sync();
    for (const auto& file : files)
        (void)bare::read_whole(file.c_str());
    ::sync();
}

} // namespace korvid_bench
