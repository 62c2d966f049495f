#include "korvid/utils/phases.hpp"

#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <vector>

namespace korvid::phases {

namespace {

// "-" or white space (Unicode white space, text::is_space).
bool is_separator(char32_t cp) noexcept {
    return cp == U'-' || text::is_space(cp);
}

std::string collapse_separators(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = text::next_code_point(text, pos);
        if (is_separator(cp)) {
            if (!in_run)
                out += '_';
            in_run = true;
        } else {
            in_run = false;
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

const GateCommands* find_gate(std::string_view folded) noexcept {
    for (const auto& gate : GATE_COMMAND_PATTERNS)
        if (gate.phase == folded)
            return &gate;
    return nullptr;
}

// White space in a gate pattern: the same Unicode set that folding trims (text::is_space).
// PCRE2's own \s differs from it at the edges (it leaves out U+001C..U+001F and takes
// U+180E), so the set is spelled out.
constexpr std::string_view GATE_SPACE = "[\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-"
                                        "\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}]";

// One compiled pattern per gate subcommand, in table order, built on first use. The word
// boundary is Unicode-aware: "égit commit" is not git.
struct GatePatterns {
    std::string_view phase;
    std::vector<regex::Regex> patterns;
};

const std::vector<GatePatterns>& gate_patterns() {
    static const std::vector<GatePatterns> compiled = [] {
        std::vector<GatePatterns> all;
        for (const auto& gate : GATE_COMMAND_PATTERNS) {
            GatePatterns entry{gate.phase, {}};
            for (const auto subcommand : gate.subcommands)
                entry.patterns.emplace_back("\\bgit" + std::string(GATE_SPACE) + "+" +
                                            std::string(subcommand) +
                                            "(?=" + std::string(GATE_SPACE) + "|\\z|;|&|\\|)");
            all.push_back(std::move(entry));
        }
        return all;
    }();
    return compiled;
}

} // namespace

std::string fold_phase(std::optional<std::string_view> raw) {
    if (!raw)
        return {};
    const std::string lowered = text::lower(text::strip(*raw));
    const std::string collapsed = collapse_separators(lowered);
    std::string folded(text::strip_chars(collapsed, "_"));
    for (const auto& [name, canonical] : PHASE_ALIASES)
        if (folded == name)
            return std::string(canonical);
    return folded;
}

bool is_gate_phase(std::optional<std::string_view> phase) {
    if (!phase || phase->empty())
        return false;
    return find_gate(fold_phase(phase)) != nullptr;
}

bool command_matches_gate(std::optional<std::string_view> command,
                          std::optional<std::string_view> phase) {
    const std::string folded = fold_phase(phase);
    if (!find_gate(folded) || !command)
        return false;
    // Commands come from agents' hook payloads; bytes that are not UTF-8 must not stop the
    // check from running.
    std::string repaired;
    std::string_view subject = *command;
    if (!text::is_valid_utf8(subject)) {
        repaired = text::decode_utf8_replace(subject);
        subject = repaired;
    }
    for (const auto& gate : gate_patterns()) {
        if (gate.phase != folded)
            continue;
        return std::any_of(gate.patterns.begin(), gate.patterns.end(),
                           [&](const regex::Regex& pattern) { return pattern.contains(subject); });
    }
    return false;
}

namespace {

bool applies_at(const json::Json& rule, std::string_view token) {
    const auto found = rule.find("applies_at");
    if (found == rule.end() || !found->is_array() || found->empty())
        return true;
    return std::any_of(found->begin(), found->end(), [&](const json::Json& entry) {
        return entry.is_string() && entry.get_ref<const std::string&>() == token;
    });
}

} // namespace

json::Json filter_by_phase(const json::Json& rules, std::optional<std::string_view> phase) {
    json::Json kept = json::Json::array();
    if (!rules.is_array())
        return kept;
    if (!phase || phase->empty())
        return rules;
    const std::string token = fold_phase(phase);
    for (const auto& rule : rules)
        if (rule.is_object() && applies_at(rule, token))
            kept.push_back(rule);
    return kept;
}

} // namespace korvid::phases
