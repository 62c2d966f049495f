#pragma once
// The one rewrite of a file someone else owns (an agent's settings, an instruction file, a git
// hook, `.gitignore`): its mode stays as it is.

#include "korvid/support/fs/fs.hpp"

#include <filesystem>
#include <string_view>

namespace korvid::fs {

// atomic_write keeping the mode the file has at `path` (its target's when `path` is a link)
// exactly, the umask not applied; a file not there yet is made as `new_file` says.
void rewrite_keeping_mode(const stdfs::path& path, std::string_view content,
                          WriteOptions new_file = {});

} // namespace korvid::fs
