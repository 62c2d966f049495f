#pragma once
// The repository's `.gitignore`: the entries this system needs in it, and a matcher of the
// patterns it holds.

#include "korvid/platform/ignore_match/ignore_match.hpp"

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::gitignore {

// What must never be committed: this machine's configuration, log, archive, caches and
// ledgers; the pending attestation; the local attention signals.
inline constexpr std::array<std::string_view, 3> KORVID_GITIGNORE_ENTRIES{
    ".korvid/.platform/",
    ".korvid/.commit-attestation.yaml",
    ".korvid/state/",
};

// Appends to the root's `.gitignore` (creating it) each entry that no line of it already
// names, in order, and answers the entries it added. A line counts as naming an entry when
// both are equal once surrounding white space and a leading or trailing "/" are set aside.
// Lines already there are never rewritten. Throws confine::OutsideWorkspaceError when the file
// links out of the repository, std::filesystem::filesystem_error when it cannot be read or
// written.
std::vector<std::string> ensure_gitignore(const std::filesystem::path& root,
                                          std::span<const std::string_view> entries);

// Takes out of the root's `.gitignore` every line that is one of the entries as
// ensure_gitignore writes it (white space at the line's end aside), and answers the entries it
// took out, in the entries' order. Every other line stays byte for byte, a variant of an entry
// included (the user's `/.korvid/state`). A file left with nothing goes when `delete_empty`
// is set and `.gitignore` is no link. Refuses, as ensure_gitignore does, a link leading out of
// the repository (confine::OutsideWorkspaceError). Throws std::filesystem::filesystem_error
// when the file cannot be read or written.
std::vector<std::string> remove_gitignore_entries(const std::filesystem::path& root,
                                                  std::span<const std::string_view> entries,
                                                  bool delete_empty);

// A matcher of the patterns in the root's `.gitignore` (empty when there is none or it
// cannot be read); lines that are not usable patterns are skipped. Never throws.
[[nodiscard]] ignore_match::Matcher load_gitignore(const std::filesystem::path& root);

} // namespace korvid::gitignore
