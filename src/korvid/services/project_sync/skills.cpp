// The platform skills installer and the skills distribution.

#include "korvid/services/project_sync/skills.hpp"
#include "korvid/services/project_sync/project_sync.hpp"
#include "korvid/support/fail_soft.hpp"

#include "korvid/agents/adapter.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/process.hpp"
#include "korvid/support/regex.hpp"

#include <array>
#include <cstdlib>
#include <set>

extern char** environ;

namespace korvid::project_sync {
namespace {

using json::Json;

// What the installer may see of our environment: what it needs to find its tools, write its
// cache and reach the registry through a proxy or a private CA; never a key or a token.
constexpr std::array<std::string_view, 20> INSTALLER_ENV_NAMES = {"PATH",
                                                                  "HOME",
                                                                  "USER",
                                                                  "LOGNAME",
                                                                  "LANG",
                                                                  "TMPDIR",
                                                                  "TERM",
                                                                  "http_proxy",
                                                                  "https_proxy",
                                                                  "no_proxy",
                                                                  "all_proxy",
                                                                  "HTTP_PROXY",
                                                                  "HTTPS_PROXY",
                                                                  "NO_PROXY",
                                                                  "ALL_PROXY",
                                                                  "NODE_EXTRA_CA_CERTS",
                                                                  "SSL_CERT_FILE",
                                                                  "SSL_CERT_DIR",
                                                                  "npm_config_registry",
                                                                  "npm_config_cache"};

// An npm package at an exact version: "name@1.2.3" or "@scope/name@1.2.3", with an optional
// pre-release or build suffix; never a range, a tag or a path.
constexpr std::string_view EXACT_PACKAGE_RE =
    R"((@[a-z0-9][a-z0-9._-]*/)?[a-z0-9][a-z0-9._-]*@(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.)"
    R"((0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?)";

// Bytes kept of each of the installer's streams; all of it is dropped afterwards.
constexpr std::size_t INSTALLER_OUTPUT_CAP = std::size_t{64} * 1024;

bool skip_requested() {
    const char* skip = std::getenv("KORVID_SKIP_PLATFORM_SKILLS");
    return skip != nullptr && *skip != '\0';
}

std::string exit_status(const process::RunResult& result) {
    return result.signal != 0 ? std::to_string(-result.signal) : std::to_string(result.exit_code);
}

// The record's slug, or absent when it has no safe one.
std::optional<std::string> slug_or_none(const Json& skill) {
    try {
        return briefing::extract_slug(skill);
    } catch (const briefing::UnsafeSlugError&) {
        fail_soft::fell_back(logger(), "slug_or_none fell back");
        return std::nullopt;
    }
}

} // namespace

bool install_platform_skills(const stdfs::path& repo_root, const InstallOptions& options) {
    try {
        if (skip_requested()) {
            logger().debug("KORVID_SKIP_PLATFORM_SKILLS set — skipping npx install");
            return false;
        }
        const auto npx = process::find_program("npx");
        if (!npx) {
            logger().debug("npx not found — skipping platform-skill install");
            return false;
        }
        // The child runs in the repository: a path found through a relative PATH entry
        // would name the repository's own file there, so it is made absolute first.
        std::error_code ec;
        const stdfs::path program = stdfs::absolute(*npx, ec);
        if (ec) {
            logger().debug("Platform-skill install failed to start ({})", ec.message());
            return false;
        }
        process::RunOptions run;
        run.cwd = repo_root;
        run.timeout_seconds = options.timeout_seconds;
        run.inherit_env = false;
        run.new_session = true; // nothing it starts can reach the terminal
        run.env_set = detail::installer_environment();
        run.max_output = INSTALLER_OUTPUT_CAP;
        const process::RunResult result =
            process::run({program.string(), "-y", detail::skills_installer(), "add",
                          std::string(SKILLS_PACKAGE), "-y"},
                         run);
        if (!result.started) {
            logger().debug("Platform-skill install failed to start ({})", result.reason);
            return false;
        }
        if (result.timed_out) {
            logger().debug("Platform-skill install timed out; process group killed");
            return false;
        }
        if (result.exit_code != 0) {
            logger().debug("Platform-skill install exited {}", exit_status(result));
            return false;
        }
        if (stdfs::is_directory(repo_root / "agent" / "skills", ec))
            logger().debug(
                "npx skills wrote a stray `agent/` dir (upstream issue); gitignored, not removed");
        return true;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Platform-skill install failed");
        return false;
    }
}

void ensure_platform_skills(const stdfs::path& repo_root, const InstallOptions& options) {
    // Presence is what npx's lock manifest vouches for, not any korvid-* folder: a custom
    // skill another agent's writer put into .agents/skills is not the installed package.
    if (!briefing::installed_platform_slugs(repo_root).empty())
        return;
    (void)install_platform_skills(repo_root, options);
}

namespace detail {

std::string skills_installer() {
    const char* wanted = std::getenv("KORVID_SKILLS_INSTALLER");
    if (wanted == nullptr || *wanted == '\0')
        return std::string(SKILLS_INSTALLER);
    static const regex::Regex exact(EXACT_PACKAGE_RE);
    if (exact.fullmatch(wanted))
        return wanted;
    logger().debug("KORVID_SKILLS_INSTALLER is not name@version; using {}", SKILLS_INSTALLER);
    return std::string(SKILLS_INSTALLER);
}

std::map<std::string, std::string> installer_environment() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view name = text.substr(0, eq);
        bool allowed = name.rfind("LC_", 0) == 0;
        for (const std::string_view listed : INSTALLER_ENV_NAMES)
            allowed = allowed || name == listed;
        if (allowed)
            env.emplace(std::string(name), std::string(text.substr(eq + 1)));
    }
    return env;
}

void distribute_skills(const stdfs::path& repo_root, const Json& skills_list,
                       const std::vector<const adapter::AgentAdapter*>& adapters) {
    const Json npx_skills = briefing::read_platform_skills_from_npx(repo_root);
    if (!skills_list.is_array())
        throw ValueError("skills list is not a list");
    std::vector<Json> server_platform;
    std::vector<Json> custom;
    for (const Json& skill : skills_list) {
        if (!skill.is_object())
            throw ValueError("skill record is not a mapping");
        const auto source = skill.find("source");
        const bool platform = source != skill.end() && source->is_string() && *source == "platform";
        (platform ? server_platform : custom).push_back(skill);
    }
    std::set<std::string> custom_slugs;
    for (const Json& skill : custom)
        if (auto slug = slug_or_none(skill))
            custom_slugs.insert(std::move(*slug));

    // npx's own set when it provided one; the server's platform feed only as a fallback.
    std::vector<Json> platform;
    const auto hand_out = [&](const Json& skill) {
        const auto slug = slug_or_none(skill);
        if (!slug || custom_slugs.count(*slug) == 0)
            platform.push_back(skill);
    };
    if (npx_skills.is_array() && !npx_skills.empty())
        for (const Json& skill : npx_skills)
            hand_out(skill);
    else
        for (const Json& skill : server_platform)
            hand_out(skill);

    std::vector<Json> everything = custom;
    everything.insert(everything.end(), platform.begin(), platform.end());
    for (const adapter::AgentAdapter* agent : adapters) {
        // An agent npx already serves would otherwise see each platform skill twice.
        const bool covered = agent->npx_covers_skills(repo_root);
        try {
            agent->write_skills(repo_root, covered ? custom : everything);
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "Skill distribution skipped for {}", agent->name());
        }
    }
    try {
        const Json both(everything);
        // Agent::Cursor's and Agent::Windsurf's skill folders.
        briefing::write_cursor_skills(repo_root, both);
        briefing::write_windsurf_skills(repo_root, both);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Cursor/Windsurf skill distribution skipped (best-effort)");
    }
}

} // namespace detail

} // namespace korvid::project_sync
