#pragma once
// The public platform skills, installed into a repository by the npx `skills` tool, and the
// distribution of the project's skills to every coding agent wired in the repository.
//
// The installer is a package fetched from the npm registry and run on this machine, so it
// runs pinned to an exact version, from the `npx` the PATH lookup found, with an environment
// built from an allowlist (no API key, no token of any kind reaches it), its output captured
// and dropped, and its whole process group killed at the time limit.

#include "korvid/support/json/json.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::adapter {
class AgentAdapter;
}

namespace korvid::project_sync {

namespace stdfs = std::filesystem;

// The npx skills package of the platform skills (organisation/package).
inline constexpr std::string_view SKILLS_PACKAGE = "korvid/engineering";
// The installer package run by npx, pinned to an exact version.
inline constexpr std::string_view SKILLS_INSTALLER = "skills@1.7.4";
// How long the installer may run (seconds) before its process group is killed.
inline constexpr double SKILLS_INSTALL_TIMEOUT_SECONDS = 120;

struct InstallOptions {
    double timeout_seconds = SKILLS_INSTALL_TIMEOUT_SECONDS;
};

// Runs `npx -y <installer> add <SKILLS_PACKAGE> -y` in the repository. True only when the
// child started, finished within the time limit and exited 0. Skipped (false) when
// KORVID_SKIP_PLATFORM_SKILLS is set to any non-empty value or npx is not on PATH. Never
// throws; every outcome is one debug line.
bool install_platform_skills(const stdfs::path& repo_root, const InstallOptions& options = {});

// Installs the platform skills unless npx's lock manifest already vouches for at least one
// installed skill directory (checked offline). Never throws.
void ensure_platform_skills(const stdfs::path& repo_root, const InstallOptions& options = {});

namespace detail {

// The installer package to run: KORVID_SKILLS_INSTALLER when it names an exact version
// ("name@1.2.3", a scoped "@org/name@1.2.3" too), else SKILLS_INSTALLER.
[[nodiscard]] std::string skills_installer();

// The installer's environment: only the allowlisted variables of ours (PATH, HOME, USER,
// LOGNAME, LANG, LC_*, TMPDIR, TERM, the proxy variables in either case, the certificate
// variables and npm's registry and cache settings).
[[nodiscard]] std::map<std::string, std::string> installer_environment();

// Writes the project's skills into the skill directory of every adapter, in order, then
// Cursor's and Windsurf's. Custom skills (any `source` other than exactly "platform") go to
// every agent and shadow a platform skill of the same slug. The platform skills handed out
// are those npx installed (read back from .agents/skills), or the server's when npx
// provided none; an agent whose own skills npx already serves gets custom skills only. One
// agent's failed write is logged and the others are still served. Throws ValueError when an
// element of `skills_list` is not a mapping (before any agent is served), and passes on a
// failure of reading npx's skills or of an adapter's coverage check.
void distribute_skills(const stdfs::path& repo_root, const json::Json& skills_list,
                       const std::vector<const adapter::AgentAdapter*>& adapters);

} // namespace detail

} // namespace korvid::project_sync
