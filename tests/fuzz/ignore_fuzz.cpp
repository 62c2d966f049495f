// libFuzzer entry for ignore files: the bytes up to the first NUL are the pattern file, the
// lines after it the paths asked about. The file is compiled leniently and strictly, each path
// is asked as a file and as a directory, and the glob matcher is also run on the first lines
// against the first paths as they stand, well formed or not. Run with -timeout: a match that
// backtracks past the limit fails, as does anything thrown or any undefined behaviour.
// Inputs are cut to MAX_INPUT bytes: even without backtracking, one match costs up to the
// pattern's "**/" groups times the path's length times its depth, asked again for each
// directory above the path, which a long hostile file on a deep path takes past the limit;
// below that size a slow input is one that backtracks.

#include "korvid/platform/ignore_match/ignore_match.hpp"

#include "fuzz_input.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t MAX_INPUT = 256;
constexpr std::size_t DIRECT_GLOBS = 8;
constexpr std::size_t DIRECT_PATHS = 8;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace im = korvid::ignore_match;
    const std::string_view input(reinterpret_cast<const char*>(data), std::min(size, MAX_INPUT));
    const std::size_t nul = input.find('\0');
    const std::string_view file = input.substr(0, nul);
    const std::string_view asked = nul == std::string_view::npos ? "" : input.substr(nul + 1);
    // The file's lines as the ignore-file loader splits them: at "\n", a "\r" before it dropped.
    const auto file_lines = korvid::fuzz::lines_of(file);
    const std::vector<std::string> lines(file_lines.begin(), file_lines.end());
    const auto asked_lines = korvid::fuzz::lines_of(asked);
    const std::vector<std::string> paths(asked_lines.begin(), asked_lines.end());

    const im::Matcher lenient(lines);
    std::string bad_line;
    const auto strict = im::Matcher::compile(lines, &bad_line);
    for (const auto& path : paths) {
        for (const bool is_dir : {false, true}) {
            (void)lenient.is_ignored(path, is_dir);
            if (strict)
                (void)strict->is_ignored(path, is_dir);
        }
    }
    for (std::size_t g = 0; g < std::min(lines.size(), DIRECT_GLOBS); ++g) {
        (void)im::is_well_formed(lines[g]);
        for (std::size_t p = 0; p < std::min(paths.size(), DIRECT_PATHS); ++p) {
            (void)im::wildmatch(lines[g], paths[p], true);
            (void)im::wildmatch(lines[g], paths[p], false);
        }
    }
    return 0;
}
