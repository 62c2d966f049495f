#pragma once
// The notes of commits whose record did not complete, kept under the repository's git folder
// (`<git dir>/korvid/unrecorded/<full id>`, the file holding the event the record was to
// carry), where neither a checkout nor a pull writes. The post-commit record notes its commit
// before it does anything else and takes the note back once the commit's line is written, so a
// record that was refused (a committed link on its way), failed (a full disk, a read-only
// `.korvid/`) or was killed leaves the note behind; the next record or catch-up that can write
// records the commit, whatever was recorded after it. The pre-commit gate reads the same notes:
// a commit whose record did not complete may hold the pending attestation's change.

#include "korvid/services/commit_record/records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::commit_record::detail {

// A commit noted as not recorded yet, and the event its record carries.
struct Noted {
    std::string commit;
    std::string event;
};

// `<git dir>/<under_git_dir>`, a folder korvid keeps under the git folder two levels down
// (`korvid/<name>`); absent when `repo_root` holds no git repository, or when anything but a
// folder stands at the place of either level (a link is not followed).
[[nodiscard]] std::optional<stdfs::path> korvid_git_folder(const stdfs::path& repo_root,
                                                           std::string_view under_git_dir);

// `<git dir>/korvid/unrecorded`; absent when `repo_root` holds no git repository, or when
// anything but a folder stands at the place of one of its folders (a link is not followed).
[[nodiscard]] std::optional<stdfs::path> unrecorded_dir(const stdfs::path& repo_root) noexcept;

// `<git dir>/korvid/<name>`, a file korvid keeps under the git folder; absent as
// unrecorded_dir is.
[[nodiscard]] std::optional<stdfs::path> korvid_git_file(const stdfs::path& repo_root,
                                                         std::string_view name) noexcept;

// Notes `commit` (a full id) as not recorded yet, to be recorded with `event`. The note is
// made before its text is written, so that a disk too full for the text still keeps an empty
// note (read as the event "commit_unattested"); a note already there is kept as it stands, its
// time the time of its commit. False when no note could be made; never throws.
bool note_unrecorded(const stdfs::path& repo_root, std::string_view commit,
                     std::string_view event) noexcept;

// Takes the note of `commit` back, when there is one. Never throws.
void drop_unrecorded(const stdfs::path& repo_root, std::string_view commit) noexcept;

// The noted commits, the oldest note first (a name that is no full commit id is passed over;
// a text that is no event reads as "commit_unattested"). A note that was not written at its
// commit (its time before the commit's, or more than a few minutes after) was put there by
// something else than the commit's record: it is passed over and removed. One git run when
// there are notes; none at all when git cannot tell. Without `checked`, every note is taken
// as it stands and git is not asked: for a reader a note only ever sends to look at a commit
// more closely (the matcher, which still compares the commit's patch). Never throws.
[[nodiscard]] std::vector<Noted> unrecorded_commits(const stdfs::path& repo_root,
                                                    bool checked = true) noexcept;

} // namespace korvid::commit_record::detail
