// The context makeup: instruction files, skill menu, base row and the shared readers.

#include "korvid/agents/context_prefix/context_prefix.hpp"

#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/checked.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"

#include <set>
#include <system_error>

namespace korvid::context_prefix {

// Builds a context makeup by running four row producers in a fixed order, each behind a guard so
// that one failure leaves the other rows in place. The instruction and skill producers read files
// and turn character totals into token estimates; the base producer runs last because it subtracts
// the rows gathered so far from the anchor. The JSON reader and the path resolver are shared with
// the tool-schema code and report trouble through their return value.
const log::Logger& logger() {
    return log::get("korvid_gatekit.agents.prefixmix");
}

namespace {

std::int64_t tokens_of(const Json& row) {
    const auto found = row.find("tokens");
    // A row without a numeric "tokens" counts as 0, so it takes nothing from the anchor when the
    // base row is worked out.
    if (found == row.end() || !found->is_number())
        return 0;
    return json::whole_number(*found, json::OutOfRange::Saturate).value_or(0);
}

// Runs one step of the makeup; a failure costs only that step's rows.
template <typename Step> void step(const char* failed_message, Step&& body) {
    // Catching everything, not just std::exception, lets the next step run whatever the body
    // threw. Rows the body had already pushed stay in the list.
    try {
        body();
    } catch (...) {
        fail_soft::fell_back(logger(), "{}", failed_message);
    }
}

} // namespace

std::int64_t estimate_tokens_from_chars(std::int64_t chars) noexcept {
    // Floor division, as for a negative count too.
    std::int64_t q = chars / CHARS_PER_TOKEN;
    // Integer division truncates toward zero, so a negative inexact quotient has to be lowered by
    // one: -5 / 4 gives -1 and becomes -2, while 7 / 4 stays 1.
    if (chars % CHARS_PER_TOKEN != 0 && chars < 0)
        --q;
    return q;
}

namespace detail {

std::optional<std::string> read_text(const stdfs::path& path) {
    std::error_code ec;
    if (!stdfs::is_regular_file(path, ec))
        return std::nullopt;
    const auto decoded = fs::read_text(path, fs::InvalidUtf8::Replace);
    if (!decoded)
        return std::nullopt;
    // The skill pattern matches "\n" only, so without this step a SKILL.md saved with "\r\n" would
    // never show its front matter.
    return text::normalise_line_endings(*decoded);
}

std::optional<Json> read_json(const stdfs::path& path) {
    const std::optional<std::string> text = read_text(path);
    if (!text)
        return std::nullopt;
    std::optional<Json> value = json::parse(*text);
    // Arrays and bare values are refused here, so callers can look up members without checking the
    // type again.
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

stdfs::path resolved_or_given(const stdfs::path& cwd) {
    std::error_code ec;
    stdfs::path absolute = stdfs::absolute(cwd, ec);
    if (ec)
        return cwd;
    // The weak form resolves the part of the path that exists and keeps the rest, so a directory
    // that is gone still gets a usable path.
    stdfs::path resolved = stdfs::weakly_canonical(absolute, ec);
    return ec ? cwd : resolved;
}

std::vector<stdfs::path> claude_instruction_files(const stdfs::path& cwd) {
    std::vector<stdfs::path> found;
    // Holds each path tried, whether or not a file was there. For a cwd below ~/.claude the walk
    // already tries ~/.claude/CLAUDE.md, and the check after the loop then keeps it from being
    // counted twice.
    std::set<stdfs::path> seen;
    std::error_code ec;
    for (stdfs::path dir = resolved_or_given(cwd);; dir = dir.parent_path()) {
        const stdfs::path candidate = dir / "CLAUDE.md";
        if (seen.insert(candidate).second && stdfs::is_regular_file(candidate, ec))
            found.push_back(candidate);
        // The root is its own parent, which ends the walk. The test comes after the candidate
        // check so that the root's own file is included: /a/b tries /a/b, /a and then /.
        if (dir == dir.parent_path() || dir.empty())
            break;
    }
    const stdfs::path user_level = fs::home_dir() / ".claude" / "CLAUDE.md";
    if (!seen.count(user_level) && stdfs::is_regular_file(user_level, ec))
        found.push_back(user_level);
    return found;
}

std::optional<Json> instructions_row(const stdfs::path& cwd) {
    // Characters are summed first and converted once, so rounding happens a single time: two files
    // of 6 characters give 12 / 4 = 3 tokens, where rounding each would give 2.
    std::int64_t total = 0;
    for (const stdfs::path& path : claude_instruction_files(cwd)) {
        if (const auto text = read_text(path))
            total += static_cast<std::int64_t>(text::length(*text));
    }
    if (total == 0)
        return std::nullopt;
    return Json{{"label", "Custom instructions, rules & memory"},
                {"kind", "instructions"},
                {"tokens", estimate_tokens_from_chars(total)},
                {"confidence", "approx"}};
}

std::vector<stdfs::path> skill_frontmatter_dirs() {
    std::vector<stdfs::path> dirs{fs::home_dir() / ".claude" / "skills"};
    // The personal directory is optional: when it cannot be resolved, the list still holds the
    // first entry.
    try {
        dirs.push_back(personal_tree::skills_dir());
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Could not resolve korvid personal skills dir");
    }
    return dirs;
}

std::optional<Json> skills_row() {
    // The name-and-description block a skill's menu entry is loaded from; bodies load on
    // demand and are left out.
    static const regex::Regex frontmatter(R"(\A---\n.*?\n---)", regex::DotAll);
    std::int64_t total = 0;
    std::int64_t count = 0;
    for (const stdfs::path& base : skill_frontmatter_dirs()) {
        std::error_code ec;
        if (!stdfs::is_directory(base, ec))
            continue;
        stdfs::directory_iterator it(base, ec);
        // Stepping with an error code instead of ++ keeps a read error from throwing; it ends this
        // directory's scan, and the skills counted so far remain.
        for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
            const std::string dir_name = it->path().filename().string();
            // The marker may stand anywhere in the name, so "foo.disabled" and "foo.disabled-old"
            // are both left out.
            if (dir_name.find(".disabled") != std::string::npos)
                continue;
            const stdfs::path skill = it->path() / "SKILL.md";
            const std::optional<std::string> text = read_text(skill);
            if (!text)
                continue;
            // The pattern is tied to the start of the text and stops at the first closing "---",
            // so a file with anything before its opening dashes is skipped. For "---\nname:
            // a\n---\nBody" the match is 15 characters long, and the body adds nothing.
            const regex::Result found = frontmatter.match(*text);
            if (!found)
                continue;
            total += static_cast<std::int64_t>(text::length(found.match->group(0)));
            ++count;
        }
    }
    if (count == 0)
        return std::nullopt;
    return Json{{"label", "Skill menu"},
                {"kind", "skills"},
                {"tokens", estimate_tokens_from_chars(total)},
                {"count", count},
                {"confidence", "approx"}};
}

std::optional<Json> base_row(std::optional<std::int64_t> first_stable_tokens,
                             const std::vector<Json>& measured_rows) {
    if (!first_stable_tokens)
        return std::nullopt;
    // Added through the checked helper because saturated row values could leave the 64-bit range
    // when summed.
    std::int64_t measured = 0;
    for (const Json& row : measured_rows)
        measured = checked::add(measured, tokens_of(row));
    std::int64_t remainder = checked::subtract(*first_stable_tokens, measured);
    // The measured rows are partly estimates and can exceed the anchor. With an anchor of 20000
    // and 6000 measured the base is 14000; with 1000 and 1200 the difference of -200 becomes 0,
    // and the rows then add up to more than the anchor.
    if (remainder < 0) {
        logger().debug("prefixmix: measured rows ({} tokens) overshoot first_stable_tokens ({}); "
                       "clamping base to 0",
                       measured, *first_stable_tokens);
        remainder = 0;
    }
    return Json{{"label", "System prompt & instructions"},
                {"kind", "base"},
                {"tokens", remainder},
                {"confidence", "opaque"}};
}

} // namespace detail

std::optional<Json> context_prefix(const stdfs::path& cwd,
                                   std::optional<std::int64_t> first_stable_tokens,
                                   std::string_view agent) {
    // Only Claude Code reports the prefix it wrote to the cache: without that anchor a
    // breakdown would be invented.
    if (agent != agent_kinds::facts(agent_kinds::Agent::ClaudeCode).key || !first_stable_tokens ||
        *first_stable_tokens == 0)
        return std::nullopt;
    std::vector<Json> rows;
    step("prefixmix: instructions row failed", [&] {
        if (auto row = detail::instructions_row(cwd))
            rows.push_back(std::move(*row));
    });
    step("prefixmix: skills row failed", [&] {
        if (auto row = detail::skills_row())
            rows.push_back(std::move(*row));
    });
    step("prefixmix: mcp rows failed", [&] {
        for (Json& row : detail::mcp_rows(cwd))
            rows.push_back(std::move(row));
    });
    // Has to stay the last step: it reads the rows pushed above, and a row added after it would be
    // counted in the base as well.
    step("prefixmix: base row failed", [&] {
        if (auto row = detail::base_row(first_stable_tokens, rows))
            rows.push_back(std::move(*row));
    });
    // The base row is drawn even at 0 tokens, so an empty list means that its step failed and the
    // others gave nothing.
    if (rows.empty())
        return std::nullopt;
    Json list = Json::array();
    for (Json& row : rows)
        list.push_back(std::move(row));
    return Json{{"rows", std::move(list)}};
}

} // namespace korvid::context_prefix
