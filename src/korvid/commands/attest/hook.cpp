// `korvid attest add --from-hook`: records the commit an agent's shell tool just made.
//
// The row fires after every shell command of every agent session in every repository, so the
// checks run cheapest first (the event's fields, one regular expression, a walk up the
// directories, one file test) and git runs only once all of them have passed.

#include "korvid/commands/attest/attest.hpp"

#include "korvid/cmdsupport/hook_output.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/hook_payload.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/protocol/api/api.hpp"
#include "korvid/services/commit_record/commit_record.hpp"
#include "korvid/services/session_context.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace korvid::attest {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.commands.attest");
}

using json::Json;

// The agent parses what the hook prints and shows what it writes to standard error; only the
// nudge may reach it. Warnings of the layers below go nowhere here unless the user asked to
// see the log.
void silence_stderr() noexcept {
    if (std::getenv("KORVID_LOG_LEVEL") != nullptr)
        return;
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0)
        return;
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
}

void upload_failsoft(const stdfs::path& repo_root) {
    fail_soft::fail_soft(
        "attestation upload from the commit hook",
        [&] {
            api::NetworkBudget budget(HOOK_UPLOAD_BUDGET);
            const auto session = session_context::resolve_session(false, repo_root);
            if (!session.connected())
                return;
            // The agent waits for this hook: where another upload has the turn (the sync the
            // commit's own hook started, most often), this one does not wait for it, and what
            // that one does not send goes with the next sync.
            (void)commit_record::upload_attestations(*session.api_key(), session.api_url(),
                                                     repo_root, paths::attestations_dir(repo_root),
                                                     json::text_form(session.project_id()), 0.0);
        },
        {.audible = false});
}

void nudge(std::string_view sha) {
    hook_output::print_hook_context(
        hook_output::render_hook_context(agent_kinds::facts(agent_kinds::Agent::ClaudeCode).key,
                                         "PostToolUse", detail::nudge_text(sha)));
}

void run_hook(const std::optional<std::string>& agent) {
    const Json payload = hook_payload::read_hook_payload();
    if (!payload.is_object() || payload.value("tool_name", Json()) != "Bash")
        return;
    const auto tool_input = payload.find("tool_input");
    if (tool_input == payload.end() || !tool_input->is_object())
        return;
    const auto command = tool_input->find("command");
    if (command == tool_input->end() || !command->is_string() ||
        !detail::mentions_git_commit(command->get_ref<const std::string&>()))
        return;
    if (detail::tool_failed(payload))
        return;

    stdfs::path start;
    const auto cwd = payload.find("cwd");
    if (cwd != payload.end() && cwd->is_string() && !cwd->get_ref<const std::string&>().empty())
        start = cwd->get<std::string>();
    else
        start = stdfs::current_path();
    const auto repo_root = repo::find_repo_root(start);
    if (!repo_root || !local_config::local_config_exists(*repo_root))
        return;
    if (!detail::head_is_fresh(*repo_root, time::to_epoch_seconds(time::now())))
        return;

    std::optional<std::string> session_id;
    const auto sid = payload.find("session_id");
    if (sid != payload.end() && sid->is_string())
        session_id = sid->get<std::string>();

    const auto result = commit_record::capture_commit(
        *repo_root, "HEAD",
        commit_record::CaptureOptions{.session_id = session_id, .agent = agent});
    if (!result.written)
        return;
    try {
        upload_failsoft(*repo_root);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "commit hook upload could not start");
    }
    if (!result.attested)
        nudge(result.commit);
}

} // namespace

std::optional<std::optional<std::string>> hook_row_call(int argc, const char* const* argv) {
    if (argc < 4 || std::string_view(argv[1]) != "attest" || std::string_view(argv[2]) != "add")
        return std::nullopt;
    bool from_hook = false;
    bool user = false;
    std::optional<std::string> agent;
    for (int i = 3; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--from-hook" && !from_hook) {
            from_hook = true;
        } else if (arg == "--user" && !user) {
            user = true;
        } else if (arg.starts_with("--agent=") && !agent) {
            agent = std::string(arg.substr(8));
        } else if (arg == "--agent" && !agent && i + 1 < argc &&
                   !std::string_view(argv[i + 1]).starts_with("-")) {
            agent = std::string(argv[++i]);
        } else {
            return std::nullopt;
        }
    }
    if (!from_hook)
        return std::nullopt;
    return agent;
}

namespace detail {

bool mentions_git_commit(std::string_view command) {
    // Most tool calls name neither word: they are answered without compiling the pattern, which
    // costs a hook call more than the rest of its work.
    if (command.find("commit") == std::string_view::npos ||
        command.find("git") == std::string_view::npos)
        return false;
    static const regex::Regex pattern{GIT_COMMIT_RE};
    return pattern.contains(command);
}

bool tool_failed(const Json& payload) {
    const auto resp = payload.find("tool_response");
    if (resp == payload.end() || !resp->is_object())
        return false;
    const auto interrupted = resp->find("interrupted");
    if (interrupted != resp->end() && interrupted->is_boolean() && interrupted->get<bool>())
        return true;
    for (const char* key : {"exit_code", "exitCode"}) {
        const auto code = resp->find(key);
        if (code == resp->end())
            continue;
        // Booleans, text and fractions say nothing.
        if (code->is_number_unsigned()
                ? code->get<std::uint64_t>() != 0
                : code->is_number_integer() && code->get<std::int64_t>() != 0)
            return true;
    }
    return false;
}

bool committed_text_is_fresh(std::string_view committed, double now) {
    // Git's %ct: a base-10 integer, optionally signed; anything else is no answer.
    std::string_view digits = committed;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return false;
    const double age = now - static_cast<double>(seconds);
    return age >= 0 && age <= FRESH_HEAD_SECONDS;
}

bool head_is_fresh(const stdfs::path& repo_root, double now) {
    try {
        // A user's log.showSignature would put the signature check's report before the time.
        const auto result = git_runner::run(
            repo_root, {"-c", "log.showSignature=false", "log", "-1", "--format=%ct", "HEAD"});
        if (!result.ok()) {
            logger().debug("HEAD's commit time not read: {}",
                           result.started ? text::strip(result.err) : result.reason);
            return false;
        }
        return committed_text_is_fresh(text::strip(result.out), now);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "HEAD's commit time not read");
        return false;
    }
}

std::string nudge_text(std::string_view sha) {
    const std::string_view short_sha = sha.substr(0, 7);
    std::string text = "korvid recorded commit ";
    text += short_sha;
    text += " without an attestation. Write .korvid/.commit-attestation.yaml for it (format: "
            "`korvid attest --example`), then run `korvid attest add --commit ";
    text += short_sha;
    text += "` to attach it. Skip if this commit was intentionally unattested.";
    return text;
}

} // namespace detail

void add_from_hook(const std::optional<std::string>& agent) noexcept {
    silence_stderr();
    try {
        run_hook(agent);
    } catch (...) {
        fail_soft::fell_back(logger(), "commit hook path failed");
    }
}

} // namespace korvid::attest
