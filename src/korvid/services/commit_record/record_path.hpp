#pragma once
// Whether a commit record can be written in a repository at all: the log, the archive and
// their folder are this machine's own files, which korvid never makes as links. A link in
// their place came with the clone (committed, even one to a file of the repository): every
// record written through it would land in a file git tracks or outside the clone, so none is.

#include "korvid/services/commit_record/records.hpp"

#include <optional>
#include <string>

namespace korvid::commit_record {

// Why no commit record can be written under `repo_root`, in one sentence naming the place, or
// absent: `.korvid/.platform`, its `log.jsonl` or its `attestations` is a link ("<path> is a
// link (to <target>); korvid writes no commit record through it"), is of another kind (a
// folder at the log, a file at either folder: "<path> is not a file" or "is not a folder",
// then "; korvid writes no commit record there"), a folder on the way leads out of the
// repository (the confinement's refusal line), or `.korvid` is a link that stays inside it
// (the same line as for a link of its own).
[[nodiscard]] std::optional<std::string> record_path_refusal(const stdfs::path& repo_root);

} // namespace korvid::commit_record
