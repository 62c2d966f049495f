#pragma once
// What a repository's agent files held before korvid first changed them, so that `setup remove`
// can give a file back byte for byte, and delete only the files korvid made.
//
// The notes are kept under the work tree's git folder, where neither a checkout nor a pull
// writes: in a folder of this work tree's own (`<git dir>/korvid/originals/tree-<n>/`, 0600
// files in 0700 folders), per file its bytes as korvid found them, or the mark that nothing was
// there. The folder is korvid's only through the file korvid wrote first in it
// (`work-tree.json`), naming the work tree's folder and that folder's inode: what a git template
// copies there (one made from a wired repository's git folder) names another work tree, and no
// template knows the inode of the one it is copied beside (a work tree moved or copied elsewhere
// finds no notes, and takes new ones). Only a regular file is a note, a mark or that file; a link
// at the place of `korvid/`, `originals/`, the work tree's folder or a note is followed neither
// when the note is taken nor when it is read. A note is taken once, before korvid's first change,
// and goes with korvid's other data at `setup remove`. A file without a note (wired by an older
// korvid, whose notes lay loose in `originals/` where a template's can, or a folder outside git)
// is taken back as it always was.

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
