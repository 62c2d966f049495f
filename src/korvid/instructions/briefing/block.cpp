// The managed block in agents' instruction files: its text, and merging it into a file the
// user otherwise owns.

#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/support/fail_soft.hpp"

#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/originals.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/fs/same.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"

#include <fmt/format.h>

#include <system_error>

namespace korvid::briefing {
namespace {

constexpr std::string_view SCOPE_PLACEHOLDER = "$SCOPE_LINE\n\n";

constexpr const char* LEFT_AS_IT_IS = "; it was left as it is";

constexpr std::string_view BLOCK_TEMPLATE =
    "## korvid\n"
    "\n"
    "$SCOPE_LINE\n"
    "\n"
    "korvid is the durable memory and rules for every coding agent on this team. What one agent "
    "learns here, every agent inherits, across Claude Code, Cursor, Codex, and the rest. It is "
    "kept deduplicated and current, so what you read is what is true. This is especially "
    "helpful for working within complex systems or organizations where context may span across "
    "multiple repositories or teams.\n"
    "\n"
    "### Before you start\n"
    "- `korvid rules show` \u2014 the constraints and conventions that apply here. Run this "
    "first.\n"
    "- `korvid memory show` \u2014 what other agents already learned: gotchas, decisions and "
    "why, cross-repo rules. Check before you rediscover it.\n"
    "- `korvid state show -c architecture` \u2014 the system you are plugging into, when a "
    "change touches more than one part of it.\n"
    "\n"
    "All of these are available through the korvid CLI or the korvid MCP server; use whichever "
    "is closer to hand.\n"
    "\n"
    "### Save what you learn\n"
    "When you uncover a durable, non-obvious fact, save it so the next agent doesn't start from "
    "zero: `korvid memory add \"<the fact>\" -n \"<short-name>\"`.\n"
    "- Save: a convention, a gotcha, a decision and why, a cross-repo or team rule.\n"
    "- Skip: today's task, anything clear from the code, secrets or customer data.\n"
    "\n"
    "### Committing\n"
    "If this repo has the korvid pre-commit hook, it will require you to write an attestation "
    "along with each commit. `korvid attest --example` shows the format.\n";

// A block never holds a start tag of its own (skill lines drop tag texts), so the match
// begins at the last start tag before the end tag: an orphaned start tag earlier in the file
// (its block cut by hand) cannot swallow the user's text between it and our block.
const regex::Regex& tagged_block() {
    static const regex::Regex pattern(
        R"(<!--\s*korvid-start\s*-->(?:(?!<!--\s*korvid-start\s*-->).)*?<!--\s*korvid-end\s*-->(?:\r?\n)?)",
        regex::DotAll | regex::IgnoreCase);
    return pattern;
}

const regex::Regex& legacy_section() {
    static const regex::Regex pattern(
        R"(## [Kk]orvid System-level Version Control.*?(?=\r?\n## (?![Kk]orvid)|\z))",
        regex::DotAll);
    return pattern;
}

const regex::Regex& any_tag() {
    static const regex::Regex pattern(R"(<!--\s*korvid-(?:start|end)\s*-->)", regex::IgnoreCase);
    return pattern;
}

// The value of a record's key as text, or the fallback when it is absent or null.
std::string text_or(const Json& object, const char* key, std::string_view fallback) {
    const Json* value = json::find_member(object, key);
    return value == nullptr || value->is_null() ? std::string(fallback) : as_text(*value);
}

// Text from outside made fit for one line of the block: line breaks and other control
// characters become spaces, and nothing that reads as one of our tags survives (removed
// until none is left, so that removing one cannot join the pieces of another).
std::string one_line(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::size_t start = pos;
        const char32_t cp = text::next_code_point(value, pos);
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029)
            out += ' ';
        else
            out.append(value.substr(start, pos - start));
    }
    while (out.find("<!--") != std::string::npos) {
        const auto found = any_tag().search(out);
        if (!found)
            return out;
        out.erase(found.match->start(), found.match->end() - found.match->start());
    }
    return out;
}

// Replaces the span of a match with `replacement`, taken literally.
std::string splice(std::string_view text, const regex::Match& match, std::string_view replacement) {
    std::string out(text.substr(0, match.start()));
    out += replacement;
    out += text.substr(match.end());
    return out;
}

// The instruction file's bytes, `shown` naming it in the refusal of one korvid leaves alone.
std::string read_instruction_bytes(const stdfs::path& file, std::string_view shown) {
    std::error_code ec;
    if (stdfs::is_directory(file, ec))
        throw InstructionFileError(std::string(shown) + " is a folder" + LEFT_AS_IT_IS);
    const auto bytes = fs::read_file(file);
    if (!bytes)
        throw InstructionFileError(std::string(shown) + " could not be read (" +
                                   bytes.error().error_code().message() + ")" + LEFT_AS_IT_IS);
    if (!text::is_valid_utf8(*bytes))
        throw InstructionFileError(std::string(shown) + " is not UTF-8 text" + LEFT_AS_IT_IS);
    return *bytes;
}

// The line ends of the block merged into `old_text`: those of its first line.
bool first_line_ends_crlf(std::string_view old_text) {
    const std::size_t first_break = old_text.find('\n');
    return first_break != std::string_view::npos && first_break > 0 &&
           old_text[first_break - 1] == '\r';
}

// Whether merging `block_lf` into `old_text` gives `old_text` back, told without a regular
// expression: the file ends with a line break and holds this very block, in its own line
// ends, with nothing outside it that could be one of korvid's tags (no "<!--" at all). The
// merge would then find this block and put it back in its place, and no marker is lost. Any
// other file takes the whole merge.
bool holds_block_as_is(std::string_view old_text, std::string_view block_lf) {
    if (old_text.empty() || old_text.back() != '\n')
        return false;
    const bool crlf = first_line_ends_crlf(old_text);
    const std::string crlf_block = crlf ? text::replace_all(block_lf, "\n", "\r\n") : "";
    const std::string_view block = crlf ? std::string_view(crlf_block) : block_lf;
    const std::size_t at = old_text.find(block);
    if (at == std::string_view::npos)
        return false;
    constexpr std::string_view COMMENT = "<!--";
    return old_text.substr(0, at).find(COMMENT) == std::string_view::npos &&
           old_text.substr(at + block.size()).find(COMMENT) == std::string_view::npos;
}

std::string valid_agents() {
    std::string out;
    for (const auto& entry : AGENT_FILE_MAP) {
        if (!out.empty())
            out += ", ";
        out += entry.agent;
    }
    return out;
}

} // namespace

std::optional<std::string_view> agent_file(std::string_view agent) noexcept {
    for (const auto& entry : AGENT_FILE_MAP) {
        if (entry.agent == agent)
            return entry.file;
    }
    return std::nullopt;
}

namespace detail {

std::string sanitize_project_id(std::string_view project_id) {
    static const regex::Regex removed{PROJECT_ID_RE};
    std::string out;
    std::size_t pos = 0;
    for (const auto& match : removed.find_all(project_id)) {
        out += project_id.substr(pos, match.start() - pos);
        pos = match.end();
    }
    out += project_id.substr(pos);
    return out;
}

std::string render_block(const std::optional<std::string>& project_id) {
    const std::string scope_line =
        project_id && !project_id->empty() ? "Project ID: " + *project_id + "\n\n" : "";
    return text::replace_all(BLOCK_TEMPLATE, SCOPE_PLACEHOLDER, scope_line);
}

std::string wrap_in_tags(std::string_view content) {
    return fmt::format("{}\n{}\n{}\n", TAG_START, text::rstrip(content), TAG_END);
}

std::string merge_block(const std::optional<std::string>& old_text, std::string_view block_lf) {
    if (!old_text)
        return std::string(block_lf);
    // The block takes the file's own line ends (those of its first line), so that a file
    // written with CRLF does not change in every line.
    const bool crlf = first_line_ends_crlf(*old_text);
    const std::string_view eol = crlf ? "\r\n" : "\n";
    const std::string block =
        crlf ? text::replace_all(block_lf, "\n", "\r\n") : std::string(block_lf);
    std::string merged;
    if (const auto tagged = tagged_block().search(*old_text)) {
        merged = splice(*old_text, *tagged.match, block);
    } else if (const auto legacy = legacy_section().search(*old_text)) {
        merged = splice(*old_text, *legacy.match, text::rstrip(block));
    } else {
        const bool ends_with_break = !old_text->empty() && old_text->back() == '\n';
        std::string appended = *old_text;
        appended += eol;
        if (!ends_with_break)
            appended += eol;
        return appended + block;
    }
    if (merged.empty() || merged.back() != '\n')
        merged += eol;
    return merged;
}

} // namespace detail

bool block_lists_skills(std::string_view agent) noexcept {
    return agent != agent_kinds::facts(agent_kinds::Agent::ClaudeCode).file_key &&
           agent != agent_kinds::facts(agent_kinds::Agent::OpenCode).file_key;
}

std::string compose_briefing(std::string_view agent, const std::optional<std::string>& project_id,
                             std::string_view skills_section) {
    std::optional<std::string> sanitized;
    if (project_id && !project_id->empty())
        sanitized = detail::sanitize_project_id(*project_id);
    std::string content(text::strip(detail::render_block(sanitized)));
    if (!skills_section.empty() && block_lists_skills(agent)) {
        content += "\n\n";
        content += skills_section;
    }
    return content;
}

std::string generate_briefing(std::string_view agent, const std::optional<std::string>& project_id,
                              const Json& skills) {
    const bool listed = skills.is_array() && !skills.empty() && block_lists_skills(agent);
    return compose_briefing(agent, project_id, listed ? generate_skills_section(skills) : "");
}

stdfs::path write_briefing(const stdfs::path& root, std::string_view agent,
                           const std::optional<std::string>& project_id, const Json& skills) {
    if (!agent_file(agent))
        throw ValueError(
            fmt::format("Unknown agent {}. Valid: {}", text::quoted(agent), valid_agents()));
    return write_briefing_content(root, agent, generate_briefing(agent, project_id, skills));
}

stdfs::path write_briefing_content(const stdfs::path& root, std::string_view agent,
                                   std::string_view content) {
    const auto relative = agent_file(agent);
    if (!relative)
        throw ValueError(
            fmt::format("Unknown agent {}. Valid: {}", text::quoted(agent), valid_agents()));
    stdfs::path path = root / *relative;
    const std::string block = detail::wrap_in_tags(content);
    // A link is followed only while it stays inside the workspace (CLAUDE.md linked to
    // AGENTS.md works); the write then replaces the file it leads to.
    const stdfs::path real = resolve_in_workspace(root, path);
    // A file already as wanted is not written: launchers wire before every start, and a
    // rewrite would wake every watcher of the workspace. It costs one read and compare.
    auto write = [&](const std::string& text, const std::optional<std::string>& held) {
        if (held ? *held == text : fs::holds_bytes(real, text))
            return;
        // What the file held is noted first, for the removal to give back.
        originals::note(real);
        detail::replace_file(real, text);
    };
    if (agent == agent_kinds::facts(agent_kinds::Agent::Cursor).file_key) {
        fs::make_dirs(real.parent_path());
        write(std::string(CURSOR_FRONTMATTER) + block, std::nullopt);
        return path;
    }
    std::optional<std::string> old_text;
    if (fs::present(real, fs::Links::refuse)) {
        old_text = read_instruction_bytes(real, *relative);
        if (holds_block_as_is(*old_text, block))
            return path;
        // Without both markers korvid cannot tell where its text ends: a second block would
        // leave the first one's text behind for good.
        if (const auto lost = lost_marker(*old_text))
            throw InstructionFileError(std::string(*relative) + " holds " + *lost + LEFT_AS_IT_IS);
    } else {
        fs::make_dirs(real.parent_path());
    }
    write(detail::merge_block(old_text, block), old_text);
    return path;
}

std::optional<std::string> without_blocks(std::string_view text) {
    std::string rest(text);
    bool found = false;
    while (const auto block = tagged_block().search(rest)) {
        found = true;
        std::size_t start = block.match->start();
        // The merge put one blank line between the user's text and the block, in the file's
        // own line ends.
        if (start >= 4 && rest.compare(start - 4, 4, "\r\n\r\n") == 0)
            start -= 2;
        else if (start >= 2 && rest.compare(start - 2, 2, "\n\n") == 0)
            --start;
        rest.erase(start, block.match->end() - start);
    }
    if (!found)
        return std::nullopt;
    return rest;
}

bool only_the_block_changed(std::string_view before, std::string_view rest) {
    const auto left =
        without_blocks(detail::merge_block(std::string(before), detail::wrap_in_tags("x")));
    return left && *left == rest;
}

std::optional<std::string> lost_marker(std::string_view text) {
    std::string rest(text);
    while (const auto block = tagged_block().search(rest))
        rest.erase(block.match->start(), block.match->end() - block.match->start());
    const auto tag = any_tag().search(rest);
    if (!tag)
        return std::nullopt;
    const std::string_view found =
        std::string_view(rest).substr(tag.match->start(), tag.match->end() - tag.match->start());
    return text::lower(found).find("start") != std::string::npos
               ? "korvid's start marker without its end marker"
               : "korvid's end marker without its start marker";
}

bool holds_only_korvids(std::string_view agent_file, std::string_view rest) {
    if (text::strip(rest).empty())
        return true;
    return agent_file == agent_kinds::facts(agent_kinds::Agent::Cursor).instruction_file &&
           text::strip(rest) == text::strip(CURSOR_FRONTMATTER);
}

std::string generate_skills_section(const Json& skills) {
    if (!skills.is_array() || skills.empty())
        return {};
    std::string out = "### Available Skills\nRun `korvid skills show <slug>` for the full body of "
                      "a skill.";
    for (const Json& skill : skills) {
        // One skill with an unsafe slug (say, from a third-party package) must not cost the
        // agent its whole block: it is left out like every other writer leaves it out.
        std::string slug;
        try {
            slug = extract_slug(skill);
        } catch (const UnsafeSlugError&) {
            fail_soft::fell_back(logger(), "a skill without a safe slug is left out");
            continue;
        }
        const Json& metadata = metadata_of(skill);
        out += fmt::format("\n- **{}** (`{}`): {}", one_line(text_or(metadata, "name", slug)), slug,
                           one_line(text_or(metadata, "description", "")));
    }
    return out;
}

std::string generate_memories_section(const Json& memories) {
    if (!memories.is_array() || memories.empty())
        return {};
    std::string out = "## Project Memories (from korvid)\n";
    bool first = true;
    for (const Json& memory : memories) {
        if (!first)
            out += "\n";
        first = false;
        const std::string key = text_or(memory, "key", "untitled");
        const Json& metadata = metadata_of(memory);
        out += fmt::format("\n### {} \u2014 category: {} \u00b7 source: {}",
                           text_or(metadata, "name", key), text_or(metadata, "category", "unknown"),
                           text_or(metadata, "source_agent", "unknown"));
        const std::string content(text::strip(text_or(memory, "content", "")));
        if (!content.empty())
            out += "\n" + content;
    }
    return out;
}

} // namespace korvid::briefing
