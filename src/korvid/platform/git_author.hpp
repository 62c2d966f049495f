#pragma once
// Who is committing on this machine, as git would record the author.

#include "korvid/support/json/json.hpp"

#include <filesystem>

namespace korvid::git_author {

// {"git_author_name", "git_author_email"} from GIT_AUTHOR_NAME / GIT_AUTHOR_EMAIL, else the
// repository's `user.name` / `user.email`; a key whose value is empty is left out, so the
// answer is the empty mapping when git knows nobody. Throws korvid::Error when git cannot be
// asked at all (callers guard the call and go on without a developer).
[[nodiscard]] json::Json detect_git_author(const std::filesystem::path& root);

} // namespace korvid::git_author
