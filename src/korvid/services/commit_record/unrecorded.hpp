#pragma once
// The notes of commits whose record did not complete, kept under the repository's git folder,
// where neither a checkout nor a pull writes, in a folder of the work tree's own
// (`<git dir>/korvid/unrecorded/tree-<n>/<full id>`, bound to it as platform/bound_folder binds
// one, which no git template can plant; the file holding the event the record was to carry and
// the agent its environment named). The post-commit record notes its commit before it does
// anything else and takes the note back once the commit's line is written, so a record that was
// refused (a committed link on its way), failed (a full disk, a read-only `.korvid/`) or was
// killed leaves the note behind; the next record or catch-up that can write
// records the commit, whatever was recorded after it. The pre-commit gate reads the same notes:
// a commit whose record did not complete may hold the pending attestation's change.

#include "korvid/services/commit_record/records.hpp"

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::commit_record::detail {

// A commit noted as not recorded yet, the event its record carries, the agent the environment
// of its record named (absent for a person's commit, or a note that names none), and its
// committer time when the notes were checked against git.
struct Noted {
    std::string commit;
    std::string event;
    std::optional<std::string> agent{};
    std::optional<double> committed_at{};
};

// `<git dir>/korvid/unrecorded`; absent when `repo_root` holds no git repository, or when
// anything but a folder stands at the place of one of its folders (a link is not followed).
[[nodiscard]] std::optional<stdfs::path> unrecorded_dir(const stdfs::path& repo_root) noexcept;

// Notes `commit` (a full id) as not recorded yet, to be recorded with `event` for `agent` (the
// agent the record's environment named, when one did). The note is made before its text is
// written, so that a disk too full for the text still keeps an empty note (read as the event
// "commit_unattested", naming no agent); a note already there is kept as it stands, its time
// the time of its commit. False when no note could be made; never throws.
bool note_unrecorded(const stdfs::path& repo_root, std::string_view commit, std::string_view event,
                     const std::optional<std::string>& agent = std::nullopt) noexcept;

// The note of `commit`, this work tree's own before a loose one, read and checked as
// unrecorded_commits checks the notes it returns; absent when there is none or it is passed
// over. Never throws.
[[nodiscard]] std::optional<Noted> noted_commit(const stdfs::path& repo_root,
                                                std::string_view commit) noexcept;

// How many notes stand, this work tree's own and the loose ones, counted up to `stop_at` (the
// folders are not read further) and not checked: at least as many as unrecorded_commits takes.
// Never throws.
[[nodiscard]] std::size_t count_noted(const stdfs::path& repo_root, std::size_t stop_at) noexcept;

// Takes the note of `commit` back, this work tree's own and a loose one, when there is one.
// Never throws.
void drop_unrecorded(const stdfs::path& repo_root, std::string_view commit) noexcept;

// The noted commits, the oldest note first, at most `at_most` of them (a name that is no full
// commit id is passed over; a text that is no event reads as "commit_unattested", and an agent
// line no registered agent's name as none). Only the notes returned are read and checked. A
// note in this work tree's own folder is taken whatever its dates: its commit's committer date
// is the committer's to choose. A loose note, as the previous release wrote them, where a
// template of `git init` can put its own, is taken only when it was written at its commit (its
// time no earlier than a minute before the commit's, nor more than a few minutes after) and its
// commit and own time are no older than the set-up's `installed_at` stamp when the
// configuration has one; any other is passed over, and kept: it may be genuine. One git run
// when there are notes; none at all when git cannot tell. Without `checked`, every note is taken
// as it stands and git is not asked: for a reader a note only ever sends to look at a commit more
// closely (the matcher, which still compares the commit's patch). Never throws.
[[nodiscard]] std::vector<Noted>
unrecorded_commits(const stdfs::path& repo_root, bool checked = true,
                   std::size_t at_most = std::numeric_limits<std::size_t>::max()) noexcept;

} // namespace korvid::commit_record::detail
