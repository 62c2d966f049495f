#pragma once
// What a repository's agent files held before korvid first changed them, so that `setup remove`
// can give a file back byte for byte, and delete only the files korvid made.
//
// The notes are kept under the work tree's git folder, where neither a checkout nor a pull
// writes: in a folder of this work tree's own (`<git dir>/korvid/originals/tree-<n>/`, 0600
// files in 0700 folders), per file its bytes as korvid found them, or the mark that nothing was
// there. The folder is korvid's only through the file korvid wrote first in it
// (`work-tree.json`), naming the work tree's folder and that folder's device, inode and birth
// time: what a git template copies there (one made from a wired repository's git folder) names
// another folder, and no template knows the inode of the one it is copied beside. A work tree
// moved elsewhere keeps its notes (its folder's inode is the same, and the file is rewritten to
// name where it lies now); one copied elsewhere finds none, and takes new ones. Only a regular
// file is a note, a mark or that file; a link at the place of `korvid/`, `originals/`, the work
// tree's folder or a note is followed neither when the note is taken nor when it is read. A note
// is taken once, before korvid's first change, and goes with korvid's other data at
// `setup remove`.
//
// The previous release kept its notes loose in `originals/`, where a template's can lie as well.
// Its note of a file's bytes is read when this work tree keeps none of its own that is an
// original: a note's bytes are only ever given back where the file holds them and korvid's marks
// and nothing else, so a planted one brings nothing in. Its mark that korvid made a file is never
// read: that one would delete what stands there. A file with neither (a folder outside git) is
// taken back as it always was.

#include "korvid/support/json/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Whether a note's bytes hold korvid's own marks: a note taken once korvid had written there
// (an older korvid's block, rows or entry) tells nothing of what the user's file held.
using HoldsKorvids = bool (*)(std::string_view bytes);

// The note kept for `place`: this work tree's mark that nothing was there, else the first note of
// its bytes, this work tree's then the previous release's, whose bytes do not hold korvid's
// marks; Unknown without one (or outside a work tree).
[[nodiscard]] Original find(const stdfs::path& place, HoldsKorvids holds_korvids) noexcept;

// The fields by which a file korvid keeps under the git folder is bound to the work tree at
// `root`, as the notes' work-tree file names it: its folder resolved, and that folder's device,
// inode and birth time. Absent when the folder cannot be read. Never throws.
[[nodiscard]] std::optional<json::Json> work_tree_binding(const stdfs::path& root) noexcept;

// Whether `doc`, a mapping holding the fields work_tree_binding gave (and whatever else), names
// the work tree at `root`: its inode and birth time, whatever folder it names (a work tree moved
// since is the same one); without a birth time, its folder and inode both. Never throws.
[[nodiscard]] bool binds(const json::Json& doc, const stdfs::path& root) noexcept;

namespace detail {
// The note's file name for a path from the work tree's root: "/" as "%2F", "%" as "%25".
[[nodiscard]] std::string note_name(const std::string& rel);
} // namespace detail

} // namespace korvid::originals
