// Whether the harness (the tool-server registration and the agents' hook files) travels with
// the clone, or stays on this machine: committed, untracked, or excluded by .gitignore.

#include "korvid/services/doctor_checks/doctor_checks.hpp"

#include "korvid/agents/hook_rows.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>

namespace korvid::doctor_checks {
namespace {

using json::Json;

constexpr std::string_view ID = "shareable_harness";
constexpr std::string_view LABEL = "shareable harness";
constexpr std::string_view MCP_FILE = ".mcp.json";

// Key names (lower case, "-" read as "_") that say their value is a credential.
constexpr std::array<std::string_view, 6> CREDENTIAL_WORDS{"token",  "secret",  "password",
                                                           "apikey", "api_key", "authorization"};

// The configured agents when korvid writes none of them a hook file (each served through its
// instruction file alone, or by an adapter that declares no repository rows); absent when no
// agent is configured or one of them has rows to write. `korvid setup` has then run and put in
// place all there is: nothing can be missing from the clone.
std::optional<std::vector<std::string>> agents_without_hook_files(const stdfs::path& repo_root) {
    std::vector<std::string> agents = detail::configured_agents(repo_root);
    if (agents.empty())
        return std::nullopt;
    for (const std::string& agent : agents) {
        const auto rows = detail::expected_agent_hook_rows(agent);
        if (rows ? !rows->empty() : !detail::instruction_file_only(agent))
            return std::nullopt;
    }
    return agents;
}

std::vector<std::string> relative_names(const stdfs::path& repo_root,
                                        const std::vector<stdfs::path>& paths) {
    std::vector<std::string> names;
    names.reserve(paths.size());
    for (const stdfs::path& path : paths)
        names.push_back(path.lexically_relative(repo_root).string());
    return names;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// The candidates git names in its answer to `git <command> -- <names>`; empty when git cannot
// tell (missing, failing with a status above `worst_ok`, out of time).
std::set<stdfs::path> listed_by_git(const stdfs::path& repo_root,
                                    const std::vector<stdfs::path>& candidates,
                                    std::string_view command, int worst_ok) {
    std::vector<std::string> args{std::string(command), "--"};
    for (std::string& name : relative_names(repo_root, candidates))
        args.push_back(std::move(name));
    const auto result = git_runner::run(repo_root, args);
    std::set<stdfs::path> listed;
    if (!result.started || result.timed_out || result.truncated || result.exit_code < 0 ||
        result.exit_code > worst_ok)
        return listed;
    const std::string out = text::decode_utf8_replace(result.out);
    for (const std::string_view line : text::split(out, "\n")) {
        if (!line.empty())
            listed.insert(repo_root / line);
    }
    return listed;
}

bool names_credential(std::string key) {
    key = text::replace_all(text::lower(key), "-", "_");
    return std::any_of(CREDENTIAL_WORDS.begin(), CREDENTIAL_WORDS.end(),
                       [&](std::string_view word) { return key.find(word) != std::string::npos; });
}

// A value that would put a secret into the repository: anything but null, an empty text or a
// text that takes its value from a ${VAR} reference.
bool literal(const Json& value) {
    if (value.is_null())
        return false;
    if (!value.is_string())
        return value.is_primitive();
    const auto& text = value.get_ref<const std::string&>();
    return !text::strip(text).empty() && text.find("${") == std::string::npos;
}

bool credential_under_named_key(const Json& value) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (member.is_string() && names_credential(key) && literal(member))
                return true;
            if (credential_under_named_key(member))
                return true;
        }
    } else if (value.is_array()) {
        return std::any_of(value.begin(), value.end(), credential_under_named_key);
    }
    return false;
}

bool literal_in_server_maps(const Json& registration) {
    if (!registration.is_object())
        return false;
    const auto servers = registration.find("mcpServers");
    if (servers == registration.end() || !servers->is_object())
        return false;
    for (const Json& server : *servers) {
        if (!server.is_object())
            continue;
        for (const char* map : {"env", "headers"}) {
            const auto values = server.find(map);
            if (values != server.end() && values->is_object() &&
                std::any_of(values->begin(), values->end(), literal))
                return true;
        }
    }
    return false;
}

// The files among `paths` that must not be committed as they stand.
std::vector<stdfs::path> with_credentials(const stdfs::path& repo_root,
                                          const std::vector<stdfs::path>& paths) {
    std::vector<stdfs::path> found;
    std::copy_if(paths.begin(), paths.end(), std::back_inserter(found), [&](const auto& path) {
        return detail::holds_credentials(path, path == repo_root / MCP_FILE);
    });
    return found;
}

std::string credentials_step(const stdfs::path& repo_root, const std::vector<stdfs::path>& files) {
    return "remove the credentials from " +
           text::join(sorted(relative_names(repo_root, files)), ", ") + " before committing them";
}

} // namespace

std::vector<stdfs::path> shareable_harness_paths(const stdfs::path& repo_root) {
    std::vector<stdfs::path> paths{repo_root / MCP_FILE};
    for (const hook_rows::HookTypeFile& entry : hook_rows::HOOK_TYPE_FILES) {
        if (auto path = hook_rows::hook_file_for(repo_root, entry.hook_type))
            paths.push_back(std::move(*path));
    }
    return paths;
}

namespace detail {

std::set<stdfs::path> tracked(const stdfs::path& repo_root,
                              const std::vector<stdfs::path>& candidates) {
    return listed_by_git(repo_root, candidates, "ls-files", 0);
}

std::set<stdfs::path> ignored(const stdfs::path& repo_root,
                              const std::vector<stdfs::path>& candidates) {
    // check-ignore answers 1 when it ignores none of the names: an answer, not a failure.
    return listed_by_git(repo_root, candidates, "check-ignore", 1);
}

bool holds_credentials(const stdfs::path& file, bool mcp_registration) {
    std::optional<Json> document;
    if (const auto text = read_utf8(file))
        document = json::parse(*text);
    if (!document)
        return false;
    return credential_under_named_key(*document) ||
           (mcp_registration && literal_in_server_maps(*document));
}

} // namespace detail

DoctorCheck check_shareable_harness(const stdfs::path& repo_root) {
    const auto row = [](CheckStatus status, std::string detail, std::string fix = {}) {
        return detail::row(ID, LABEL, status, std::move(detail), std::move(fix));
    };
    if (!detail::is_git_repo(repo_root))
        return row(CheckStatus::WARN, "not a git repository — nothing to commit into");
    std::vector<stdfs::path> present;
    for (stdfs::path& path : shareable_harness_paths(repo_root)) {
        if (detail::is_file(path))
            present.push_back(std::move(path));
    }
    if (present.empty()) {
        if (const auto agents = agents_without_hook_files(repo_root))
            return row(CheckStatus::PASS, "nothing to commit: korvid writes no agent config for " +
                                              text::join(*agents, ", "));
        return row(CheckStatus::WARN, "no agent config or .mcp.json written yet", "korvid setup");
    }

    const std::set<stdfs::path> tracked = detail::tracked(repo_root, present);
    std::vector<stdfs::path> missing;
    std::copy_if(present.begin(), present.end(), std::back_inserter(missing),
                 [&](const stdfs::path& path) { return !tracked.contains(path); });
    if (missing.empty())
        return row(CheckStatus::PASS,
                   "committed: " + text::join(sorted(relative_names(repo_root, present)), ", "));

    const std::set<stdfs::path> ignored = detail::ignored(repo_root, missing);
    const std::string detail =
        "not committed: " + text::join(sorted(relative_names(repo_root, missing)), ", ") +
        " — a fresh clone or cloud container gets no korvid harness";
    // A file holding a token is never put after "git add"; the fix says to take it out first.
    const std::vector<stdfs::path> secret = with_credentials(repo_root, missing);
    if (!ignored.empty()) {
        const std::vector<stdfs::path> excluded(ignored.begin(), ignored.end());
        std::string fix = "un-ignore them in .gitignore, then git add them";
        if (!secret.empty())
            fix += "; " + credentials_step(repo_root, secret);
        return row(CheckStatus::WARN,
                   detail + "; .gitignore excludes " +
                       text::join(sorted(relative_names(repo_root, excluded)), ", "),
                   std::move(fix));
    }
    std::vector<stdfs::path> clean;
    std::copy_if(missing.begin(), missing.end(), std::back_inserter(clean), [&](const auto& path) {
        return std::find(secret.begin(), secret.end(), path) == secret.end();
    });
    std::vector<std::string> steps;
    if (!clean.empty())
        steps.push_back("git add " + text::join(sorted(relative_names(repo_root, clean)), " "));
    if (!secret.empty())
        steps.push_back(credentials_step(repo_root, secret));
    return row(CheckStatus::WARN, detail, text::join(steps, "; "));
}

} // namespace korvid::doctor_checks
