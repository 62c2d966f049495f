// Whether every hook row each configured agent declares for the repository stands, command
// for command, under its event in that agent's hook file. An agent korvid serves through its
// instruction file alone (a guidance key without an adapter: Windsurf, GitHub Copilot) has no
// hook rows: the row names it as such and does not fail for it.

#include "korvid/services/doctor_checks/doctor_checks.hpp"

#include "korvid/agents/hook_rows.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/support/text/text.hpp"

#include <map>

namespace korvid::doctor_checks {
namespace {

using json::Json;

constexpr std::string_view ID = "agent_hooks";
constexpr std::string_view LABEL = "agent hooks";

} // namespace

// A file that cannot be read as YAML lists none: the project configuration row reports the
// file itself.
std::vector<std::string> detail::configured_agents(const stdfs::path& repo_root) {
    std::vector<std::string> agents;
    const Json listed = local_config::load_repo_config(repo_root).agents();
    if (!listed.is_array())
        return agents;
    for (const Json& entry : listed) {
        if (!json::is_falsy(entry))
            agents.push_back(json::text_form(entry));
    }
    return agents;
}

bool detail::instruction_file_only(std::string_view agent_name) {
    return briefing::agent_file(agent_name) && !registry::get_adapter_by_name(agent_name);
}

namespace {

detail::ExpectedRow expected(const adapter::HookRow& row) {
    return {row.type.empty()
                ? std::string(agent_kinds::facts(agent_kinds::Agent::ClaudeCode).hooks.type)
                : row.type,
            row.event.empty() ? "SessionStart" : row.event, row.command};
}

// Each agent hook file read once per check, whatever number of rows look into it.
class HookFiles {
  public:
    explicit HookFiles(const stdfs::path& repo_root) : root_(repo_root) {}

    std::set<std::string> commands_at(const std::string& hook_type, const std::string& event) {
        const auto found = documents_.find(hook_type);
        const Json& document = found != documents_.end()
                                   ? found->second
                                   : documents_.emplace(hook_type, load(hook_type)).first->second;
        if (hook_type == agent_kinds::facts(agent_kinds::Agent::Cursor).hooks.type)
            return detail::commands_in_cursor_style(document, event);
        return detail::commands_in_claude_style(document, event);
    }

  private:
    // The parsed file, or null when it is not there, cannot be read or is not JSON. Bytes
    // that are not UTF-8 are left to the runner.
    Json load(const std::string& hook_type) const {
        const auto path = hook_rows::hook_file_for(root_, hook_type);
        if (!path || !detail::is_file(*path))
            return nullptr;
        const auto text = detail::read_utf8_or_raise(*path);
        if (!text)
            return nullptr;
        return json::parse(*text).value_or(Json(nullptr));
    }

    stdfs::path root_;
    std::map<std::string, Json> documents_;
};

// The array under the event in the file's "hooks" object; null when any level is missing or
// of another shape.
const Json* event_entries(const Json& document, std::string_view event) {
    if (!document.is_object())
        return nullptr;
    const auto hooks = document.find("hooks");
    if (hooks == document.end() || !hooks->is_object())
        return nullptr;
    const auto entries = hooks->find(event);
    if (entries == hooks->end() || !entries->is_array())
        return nullptr;
    return &*entries;
}

void add_command(std::set<std::string>& commands, const Json& hook) {
    if (!hook.is_object())
        return;
    const auto command = hook.find("command");
    if (command != hook.end() && command->is_string() &&
        !command->get_ref<const std::string&>().empty())
        commands.insert(command->get<std::string>());
}

} // namespace

namespace detail {

std::optional<std::vector<ExpectedRow>> expected_agent_hook_rows(std::string_view agent_name) {
    const adapter::AgentAdapter* agent = registry::get_adapter_by_name(agent_name);
    if (!agent)
        return std::nullopt;
    std::vector<ExpectedRow> rows;
    // The session-start row is expected whatever it says of user level.
    if (const auto start = agent->get_session_start_config(); start && !start->command.empty())
        rows.push_back(expected(*start));
    for (const adapter::HookRow& row : agent->get_hook_configs()) {
        // A user-level row lives in the user's home configuration, never in the repository.
        if (row.command.empty() || row.user_level == true)
            continue;
        rows.push_back(expected(row));
    }
    return rows;
}

std::set<std::string> commands_in_claude_style(const Json& document, std::string_view event) {
    std::set<std::string> commands;
    const Json* groups = event_entries(document, event);
    if (!groups)
        return commands;
    for (const Json& group : *groups) {
        if (!group.is_object())
            continue;
        const auto hooks = group.find("hooks");
        if (hooks == group.end() || !hooks->is_array())
            continue;
        for (const Json& hook : *hooks)
            add_command(commands, hook);
    }
    return commands;
}

std::set<std::string> commands_in_cursor_style(const Json& document, std::string_view event) {
    std::set<std::string> commands;
    if (const Json* hooks = event_entries(document, event)) {
        for (const Json& hook : *hooks)
            add_command(commands, hook);
    }
    return commands;
}

} // namespace detail

DoctorCheck check_agent_hooks(const stdfs::path& repo_root) {
    const std::vector<std::string> agents = detail::configured_agents(repo_root);
    if (agents.empty())
        return detail::row(
            ID, LABEL, CheckStatus::WARN,
            "no agents configured — phase injection hooks not verified",
            "add agents in .korvid/.platform/config.yaml and run korvid setup hooks");
    HookFiles files(repo_root);
    std::vector<std::string> problems;
    std::vector<std::string> verified;
    std::vector<std::string> instruction_only;
    for (const std::string& agent : agents) {
        const auto rows = detail::expected_agent_hook_rows(agent);
        if (!rows) {
            // `korvid setup` stores every agent whose instruction file it found; those without
            // an adapter have no hooks to install, so none can be missing.
            if (detail::instruction_file_only(agent))
                instruction_only.push_back(agent);
            else
                problems.push_back(agent + ": unknown agent name (no adapter)");
            continue;
        }
        verified.push_back(agent);
        std::vector<std::string> missing;
        for (const detail::ExpectedRow& row : *rows) {
            if (!files.commands_at(row.hook_type, row.event).contains(row.command))
                missing.push_back(row.event);
        }
        if (!missing.empty())
            problems.push_back(agent + ": missing " + text::join(missing, ", "));
    }
    if (!problems.empty())
        return detail::row(ID, LABEL, CheckStatus::FAIL, text::join(problems, "; "),
                           "korvid setup hooks");
    std::vector<std::string> parts;
    if (!verified.empty())
        parts.push_back("verified for " + text::join(verified, ", "));
    if (!instruction_only.empty())
        parts.push_back("no hooks to verify for " + text::join(instruction_only, ", ") +
                        " (instruction file only)");
    return detail::row(ID, LABEL, CheckStatus::PASS, text::join(parts, "; "));
}

} // namespace korvid::doctor_checks
