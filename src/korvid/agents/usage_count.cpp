// Histogram keys of tool calls, and the tool-usage accumulator.

#include "korvid/agents/usage_count.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/utils/memory_cache.hpp"

#include <algorithm>
#include <mutex>

namespace korvid::usage_count {
namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.agents.usagecount");
}

bool member(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Overload for the constexpr name arrays, which lets them be searched without building a vector of
// strings.
template <std::size_t N> bool member(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Words that end the subcommand words of a korvid command line.
constexpr std::string_view SHELL_STOPS[] = {"&&", "||", ";", "|", "-"};

} // namespace

// The list is a function-local static because it serves as a default argument bound by reference,
// and so must outlive every call.
const std::vector<std::string>& DEFAULT_SHELL_TOOLS() {
    static const std::vector<std::string> tools{"Bash"};
    return tools;
}

std::optional<std::string> korvid_mcp_tool(std::optional<std::string_view> name) {
    if (!name)
        return std::nullopt;
    // "mcp", one or two underscores, the server "korvid" with any "-suffix", one or two
    // underscores, then a tool name that does not begin with an underscore.
    static const regex::Regex pattern(R"(^mcp__?(korvid(?:-[a-z0-9]+)*)__?(?!_)(.+)$)",
                                      regex::IgnoreCase);
    const regex::Result found = pattern.match(*name);
    if (!found)
        return std::nullopt;
    // Letter case is ignored for matching only; the tool name is returned as written.
    // `mcp__korvid-dev__get_memories` yields `get_memories`.
    return std::string(found.match->group(2));
}

bool is_korvid_memory_tool(std::optional<std::string_view> name) {
    const auto tool = korvid_mcp_tool(name);
    return tool && *tool == "get_memories";
}

// Splits on whitespace alone, so quotes, variable assignments and paths get no special treatment.
// `npm run build --watch` gives `npm run build`, a bare `npm run` gives `npm`, and `git status`
// gives `git`.
std::string bash_first_tokens(std::string_view cmd) {
    const std::vector<std::string_view> tokens = text::split_whitespace(cmd);
    if (tokens.empty())
        return {};
    if ((tokens[0] == "npm" || tokens[0] == "pnpm" || tokens[0] == "yarn") && tokens.size() >= 3 &&
        tokens[1] == "run")
        return std::string(tokens[0]) + " run " + std::string(tokens[2]);
    return std::string(tokens[0]);
}

namespace detail {

std::optional<std::string> extract_shell_program(std::optional<std::string_view> command) {
    if (!command || text::strip(*command).empty())
        return std::nullopt;
    const std::string first_tokens = bash_first_tokens(*command);
    // Splitting again cuts the run-a-script form down to its program, so `npm run deploy-x` yields
    // `npm` and the script name stays out of the key.
    const std::vector<std::string_view> tokens = text::split_whitespace(first_tokens);
    const std::string_view first = tokens.empty() ? std::string_view() : tokens[0];
    // The comparison is exact. `/usr/bin/git` or `CI=1 pytest` is not on the list and yields
    // nothing.
    if (member(SHELL_PROGRAM_ALLOWLIST, first))
        return std::string(first);
    return std::nullopt;
}

std::optional<std::string> extract_korvid_subcommand(std::optional<std::string_view> command) {
    // The text must begin with `korvid ` exactly; leading whitespace or a path in front of the
    // program means no subcommand.
    if (!command || !text::starts_with(*command, "korvid "))
        return std::nullopt;
    const std::vector<std::string_view> tokens = text::split_whitespace(*command);
    std::vector<std::string_view> words;
    // Collects at most two words after the program and stops at a shell operator or an option.
    // `korvid rules show --json` gives "rules" and "show", while `korvid status && ls` gives only
    // "status".
    for (std::size_t i = 1; i < tokens.size() && words.size() < 2; ++i) {
        if (member(SHELL_STOPS, tokens[i]) || tokens[i].front() == '-')
            break;
        words.push_back(tokens[i]);
    }
    const KeySet& known = known_korvid_subcommands();
    // The pair is tried before the single word so that the more specific path wins. If `memory
    // abc` is not a known path but `memory` is, the result is `memory` and the argument is left
    // out.
    if (words.size() == 2) {
        std::string pair = std::string(words[0]) + " " + std::string(words[1]);
        if (known.count(pair))
            return pair;
    }
    if (!words.empty() && known.count(words[0]))
        return std::string(words[0]);
    return std::nullopt;
}

namespace {

KeySet fallback_set() {
    return KeySet(std::begin(STATIC_SUBCOMMAND_FALLBACK), std::end(STATIC_SUBCOMMAND_FALLBACK));
}

// This mutex guards both the installed function and the cached set, which have to change together.
std::mutex known_mutex;
CommandPaths command_paths = nullptr;
std::optional<KeySet> known_cache;

// Runs with known_mutex held, and that mutex is not recursive. The installed function must
// therefore not call known_korvid_subcommands, reset_known_subcommands or set_command_paths.
KeySet listed_paths() {
    if (!command_paths)
        return fallback_set();
    try {
        KeySet found = command_paths();
        // An empty list counts as a failure, because caching it would leave no subcommand
        // recognised.
        return found.empty() ? fallback_set() : found;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "subcommands_of fell back");
        return fallback_set();
    }
}

} // namespace

const KeySet& known_korvid_subcommands() {
    const std::lock_guard<std::mutex> lock(known_mutex);
    // Whatever listed_paths() returns is kept, the fallback included, so a failed listing is not
    // tried again until the cache is reset.
    if (!known_cache) {
        known_cache = listed_paths();
        logger().debug("Known korvid subcommands: {}", known_cache->size());
    }
    return *known_cache;
}

void reset_known_subcommands() {
    const std::lock_guard<std::mutex> lock(known_mutex);
    known_cache.reset();
}

} // namespace detail

void set_command_paths(CommandPaths list) noexcept {
    const std::lock_guard<std::mutex> lock(detail::known_mutex);
    detail::command_paths = list;
    // Drops the set built from the previous function, so that the next lookup asks the new one.
    detail::known_cache.reset();
}

// The checks run from the most specific form to the raw name, and the first that applies decides
// the key. The raw name must come last, or it would hide the prefixed forms.
std::optional<std::string>
histogram_key_for_tool_call(std::optional<std::string_view> name,
                            std::optional<std::string_view> command,
                            const std::vector<std::string>& shell_tools) {
    if (name && *name == "Skill")
        return std::string("Skill");
    if (auto tool = korvid_mcp_tool(name))
        return std::string(KORVID_MCP_PREFIX) + *tool;
    // A name of korvid's own server that the form above refused is dropped, not passed
    // through under its raw name.
    if (name && text::starts_with(*name, "mcp__")) {
        // With `mcp__korvid___x` the pattern fails on the extra underscore, but the pieces are
        // "mcp", "korvid" and "_x", so the call is dropped. A tool of another server, such as
        // `mcp__other__x`, goes on and is keyed by its full name.
        const std::vector<std::string_view> pieces = text::split(*name, "__");
        const std::string_view server = pieces.size() >= 3 ? pieces[1] : std::string_view();
        if (server == "korvid" || text::starts_with(server, "korvid-"))
            return std::nullopt;
    }
    if (name && member(shell_tools, *name)) {
        // The subcommand is tried first, then the program. `git push` becomes `sh:git`; a command
        // that fits neither, such as `./deploy.sh`, is counted under the tool's own name, so the
        // call is not lost.
        if (auto sub = detail::extract_korvid_subcommand(command))
            return std::string(KORVID_CLI_PREFIX) + *sub;
        if (auto program = detail::extract_shell_program(command))
            return std::string(SHELL_PROGRAM_PREFIX) + *program;
        return std::string(*name);
    }
    if (name && !name->empty())
        return std::string(*name);
    return std::nullopt;
}

// --- Counter ---

void Counter::add(std::string_view key, std::int64_t count) {
    // index_ maps a key to its position in items_. Entries are only appended, never removed or
    // reordered, and that keeps the stored positions valid.
    const auto found = index_.find(std::string(key));
    if (found != index_.end()) {
        items_[found->second].second += count;
        return;
    }
    index_.emplace(std::string(key), items_.size());
    items_.emplace_back(std::string(key), count);
}

std::int64_t Counter::get(std::string_view key) const noexcept {
    const auto found = index_.find(std::string(key));
    return found == index_.end() ? 0 : items_[found->second].second;
}

bool Counter::contains(std::string_view key) const noexcept {
    return index_.count(std::string(key)) > 0;
}

Json Counter::top(std::size_t cap) const {
    std::vector<std::size_t> order(items_.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Sorts positions instead of the entries. They start in insertion order, so the stable sort
    // lets the earlier key win a tie at the cap.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return items_[a].second > items_[b].second;
    });
    Json out = Json::object();
    for (std::size_t i = 0; i < order.size() && i < cap; ++i)
        out[items_[order[i]].first] = items_[order[i]].second;
    return out;
}

Json Counter::to_json() const {
    Json out = Json::object();
    for (const auto& [key, count] : items_)
        out[key] = count;
    return out;
}

Json cap_histogram(const Counter& counter) {
    if (counter.size() <= HISTOGRAM_KEY_CAP)
        return counter.to_json();
    Json kept = counter.top(HISTOGRAM_KEY_CAP);
    std::int64_t total = 0;
    for (const auto& item : counter.items())
        total += item.second;
    std::int64_t kept_total = 0;
    for (const auto& item : kept.items())
        kept_total += item.value().get<std::int64_t>();
    // With 51 keys adding up to 300, of which the top 50 hold 297, the rest is 3 and goes to
    // "other". If "other" is itself among the kept keys with 7, it becomes 10, so its own count is
    // not overwritten.
    const std::int64_t rest = total - kept_total;
    if (rest > 0) {
        const std::int64_t other = kept.contains("other") ? kept["other"].get<std::int64_t>() : 0;
        kept["other"] = other + rest;
    }
    return kept;
}

// --- ToolHistogram ---

ToolHistogram::ToolHistogram(std::optional<KeySet> memory_keys)
    : memory_keys_(std::move(memory_keys)) {}

void ToolHistogram::observe(std::optional<std::string_view> name,
                            std::optional<std::string_view> command,
                            std::optional<std::string_view> skill,
                            std::optional<std::string_view> memory_key,
                            const std::vector<std::string>& shell_tools) {
    const std::optional<std::string> key = histogram_key_for_tool_call(name, command, shell_tools);
    // Every named skill is counted, but only names starting with `korvid-` enter korvid_skills,
    // once each and up to the cap.
    if (key && *key == "Skill" && skill && !skill->empty()) {
        skill_call_counts.add(*skill);
        if (text::starts_with(*skill, "korvid-") && !member(korvid_skills, *skill) &&
            korvid_skills.size() < KORVID_SKILL_CAP)
            korvid_skills.emplace_back(*skill);
    }
    // Stands before the early return below, so a memory read is counted even when the call itself
    // has no histogram key.
    if (memory_key && !memory_key->empty())
        observe_memory_read(*memory_key);
    if (!key || key->empty())
        return;
    // One slot is held back for "other". Once 49 distinct keys exist, a new key is added to
    // "other", which becomes the 50th, while keys already present go on counting under their own
    // names.
    if (breakdown.contains(*key) || breakdown.size() < HISTOGRAM_KEY_CAP - 1)
        breakdown.add(*key);
    else
        breakdown.add("other");
}

void ToolHistogram::observe_memory_read(std::string_view memory_key) {
    // Keys outside the governed set are dropped, so memory_read_counts gets no unlisted key
    // through observe().
    if (!memory_keys_ || memory_keys_->empty() || !memory_keys_->count(memory_key))
        return;
    memory_read_counts.add(memory_key);
}

std::pair<Json, Json> ToolHistogram::result() const {
    // Null stands for "nothing seen" and is distinct from an empty object; fold() relies on this
    // when it tests is_object().
    Json tool_breakdown = breakdown.empty() ? Json(nullptr) : cap_histogram(breakdown);
    Json usage = nullptr;
    if (!korvid_skills.empty())
        usage = Json{{"skills", korvid_skills}};
    return {std::move(tool_breakdown), std::move(usage)};
}

Json ToolHistogram::skill_calls() const {
    return skill_call_counts.top(SKILL_CALL_CAP);
}

Json ToolHistogram::memory_reads() const {
    return memory_read_counts.top(MEMORY_READ_CAP);
}

void ToolHistogram::fold(const ToolHistogram& sub) {
    const auto [sub_breakdown, sub_usage] = sub.result();
    if (sub_breakdown.is_object()) {
        // The subagent's "other" is added to this histogram's "other", so calls already lumped
        // together stay counted.
        for (const auto& item : sub_breakdown.items())
            breakdown.add(item.key(), item.value().get<std::int64_t>());
    }
    for (const auto& [skill, count] : sub.skill_call_counts.items())
        skill_call_counts.add(skill, count);
    for (const auto& [key, count] : sub.memory_read_counts.items())
        memory_read_counts.add(key, count);
    if (sub_usage.is_object() && sub_usage.contains("skills")) {
        for (const Json& skill : sub_usage["skills"]) {
            // The check keeps the list free of duplicates when parent and subagent used the same
            // korvid skill.
            if (skill.is_string() && !member(korvid_skills, skill.get<std::string>()))
                korvid_skills.push_back(skill.get<std::string>());
        }
    }
}

std::optional<KeySet> governed_memory_keys(const std::filesystem::path& repo_root) {
    try {
        const std::optional<Json> rows = memory_cache::read_cache(repo_root);
        if (!rows || !rows->is_array() || rows->empty())
            return std::nullopt;
        KeySet keys;
        for (const Json& row : *rows) {
            // Malformed rows are passed over one by one, so a bad entry does not cost the usable
            // keys around it.
            if (!row.is_object())
                continue;
            const auto key = row.find("key");
            if (key != row.end() && key->is_string() && !key->get_ref<const std::string&>().empty())
                keys.insert(key->get<std::string>());
        }
        // An empty set is never returned: a cache without a usable key looks the same to the
        // caller as no cache.
        if (keys.empty())
            return std::nullopt;
        return keys;
    } catch (const std::exception&) {
        // A failed read is reported through fail_soft and ends as an absent set, with which
        // ToolHistogram counts no memory reads in observe().
        fail_soft::fell_back(logger(), "Reading the governed memory keys failed (non-fatal)");
        return std::nullopt;
    }
}

} // namespace korvid::usage_count
