#pragma once
// The process's warning facility: one line on stderr per warning, each identical text shown
// once per process however often it is issued.

#include "korvid/support/confine.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvid::warnings {

void warn(std::string_view text);

// The place a confine check gave, or absent once its refusal line was warned.
[[nodiscard]] std::optional<std::filesystem::path> placed(confine::WriteTarget target);

// Where a file korvid keeps by name below `root` is written (the place Folder::below or
// file_place gave): absent once the refusal line was warned; a link at its name warned with
// at_name's line and the place given, the write replacing the link; anything else standing
// there (a folder) warned with its line, and absent.
[[nodiscard]] std::optional<std::filesystem::path> write_place(const std::filesystem::path& root,
                                                               confine::WriteTarget target);

// Says once that a link stands at `name` below a placed folder, where korvid removes or
// replaces what stands whole: it goes as a link, and nothing it leads to is touched.
void link_at(const confine::Folder& folder, std::string_view name);

// Where the cache file `name` of a repository's platform folder `cache_dir` (its
// `.korvid/.platform`) is read, placed as file_to_read places it: else, once its line was
// warned, an empty path, which every reader takes for no file.
[[nodiscard]] std::filesystem::path cache_file(const std::filesystem::path& cache_dir,
                                               std::string_view name);

namespace detail {
// Forgets which texts were shown (tests).
void reset();
} // namespace detail

} // namespace korvid::warnings
