#pragma once
// What a repository's agent files held before korvid first changed them, so that `setup remove`
// can give a file back byte for byte, and delete only the files korvid made.
//
// The note of a file is kept under the work tree's git folder (`<git dir>/korvid/originals/`,
// 0600 files in 0700 folders; a link at the place of either folder stops the note), where
// neither a checkout nor a pull writes: per file its bytes as korvid found them, or the mark
// that nothing was there. It is taken once, before korvid's first change, and goes with
// korvid's other data at `setup remove`. A file without a note (wired by an older korvid, or a
// folder outside git) is taken back as it always was.

#include <filesystem>
#include <string>

namespace korvid::originals {

namespace stdfs = std::filesystem;

// What a repository's file was before korvid first changed it.
struct Original {
    enum class Kind {
        Unknown, // no note: korvid cannot tell
        Absent,  // nothing was there: korvid made the file
        Held,    // the file held `bytes`
    };
    Kind kind = Kind::Unknown;
    std::string bytes;
};

// Takes the note of `place`, a file in a git work tree (every link on its way resolved),
// before korvid changes it: the bytes it holds, or that nothing is there, unless a note is
// kept already. A file gone since its bytes were noted is noted as absent: what korvid writes
// there now is its own. Never throws: a note that cannot be taken is logged at debug level.
void note(const stdfs::path& place) noexcept;

// The note kept for `place`; Unknown without one (or outside a work tree).
[[nodiscard]] Original find(const stdfs::path& place) noexcept;

namespace detail {
// The note's file name for a path from the work tree's root: "/" as "%2F", "%" as "%25".
[[nodiscard]] std::string note_name(const std::string& rel);
} // namespace detail

} // namespace korvid::originals
