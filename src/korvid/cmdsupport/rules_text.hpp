#pragma once
// What the rules views share: the one table of rule sections, the statuses that retire a
// rule, the rules that need judgment, the public record of a rule, and the mark-up of a
// rules listing and of one rule.
//
// Every text taken from a rules document (a cache, the personal file, the hosted service)
// is escaped before it joins the mark-up, so brackets in a rule print as written.

#include "korvid/cmdsupport/cockpit/model.hpp"
#include "korvid/support/json/json.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::rules_text {

struct RuleSection {
    std::string_view section;
    std::string_view rule_type;
};

// The sections of a rules document and the rule type each holds, in display order. Two of
// them are older spellings: invariants hold checks and guardrails hold constraints.
inline constexpr std::array<RuleSection, 7> RULE_SECTION_ORDER{{
    {"principles", "principle"},
    {"process", "process"},
    {"adrs", "adr"},
    {"checks", "check"},
    {"invariants", "check"},
    {"constraints", "constraint"},
    {"guardrails", "constraint"},
}};

// Statuses (lower case) that retire a rule.
inline constexpr std::array<std::string_view, 3> INACTIVE_RULE_STATUSES{"deprecated", "superseded",
                                                                        "rejected"};

// Whether a status value retires its rule: text that, lower-cased, is one of the above.
[[nodiscard]] bool is_inactive_status(const json::Json& status);

// A rule that needs judgment rather than a deterministic check.
struct SemanticRule {
    std::string slug;
    std::string rule_type;
    std::string label; // may be empty
    friend bool operator==(const SemanticRule&, const SemanticRule&) = default;
};

// The principles, ADRs, checks and invariants of a rules document that are not retired, in
// that order and then in stored order. A section that is not a mapping holds none.
[[nodiscard]] std::vector<SemanticRule> collect_semantic_rules(const json::Json& rules);

// What a rule is called in one line: its title, else the first line of its description (an
// entry that is plain text is its own description); empty when it has neither.
[[nodiscard]] std::string rule_label(const json::Json& entry);

// The listing of a rules document (any JSON value): each section of RULE_SECTION_ORDER that
// holds rules, with its count and one line per rule. "No rules defined." when there is none.
[[nodiscard]] std::string format_declarative_rules(const json::Json& rules);

// The full body of one rule of the given type, stored under `rule_key`.
[[nodiscard]] std::string render_rule_detail(std::string_view rule_type, std::string_view rule_key,
                                             const json::Json& entry);

// Any rule map (the service's, a personal one, a completed cache entry) as the public record.
// Throws cockpit::ValidationError for a value of the wrong kind.
[[nodiscard]] cockpit::Model public_rule(const json::Json& raw, std::string_view default_scope,
                                         const json::Json& default_scope_id);

// Every entry of every section of a rules document, in section-table order.
[[nodiscard]] std::vector<cockpit::Model> flatten_rule_sections(const json::Json& data,
                                                                std::string_view default_scope,
                                                                const json::Json& default_scope_id);

} // namespace korvid::rules_text
