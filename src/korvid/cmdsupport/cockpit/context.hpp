#pragma once
// Cockpit models of scoped context: the owned-item family (rules, memories, skills), their
// lists, the answer to a write, and the context status.

#include "korvid/cmdsupport/cockpit/model.hpp"

namespace korvid::cockpit {

inline constexpr Field CONTEXT_OWNED_ITEM_FIELDS[] = {
    field("id", STRING),
    aliased("owning_scope", "owningScope", STRING),
    aliased("scope_id", "scopeId", optional(INT_OR_STRING), Fallback::Null),
    {"status", "status", STRING, Fallback::Text, "active"},
    field("metadata", MAPPING, Fallback::EmptyMapping),
};
// The base of every item that belongs to an ownership scope. Its family keeps undeclared
// keys (the attributes the hosted service or the personal store return) after the declared
// fields, and takes each field under its name or its JSON key.
inline constexpr ModelSpec ContextOwnedItem{"ContextOwnedItem", CONTEXT_OWNED_ITEM_FIELDS, nullptr,
                                            true};

inline constexpr Field RULE_ITEM_FIELDS[] = {
    aliased("rule_type", "ruleType", STRING),
    field("name", STRING),
    field("description", STRING, Fallback::EmptyString),
    field("rationale", optional(STRING), Fallback::Null),
    aliased("command_pattern", "commandPattern", optional(STRING), Fallback::Null),
    field("enforcement", optional(STRING), Fallback::Null),
    aliased("applies_at", "appliesAt", LIST_OF_STRING, Fallback::EmptyList),
    aliased("applicable_file_patterns", "applicableFilePatterns", LIST_OF_STRING,
            Fallback::EmptyList),
    aliased("check_type", "checkType", optional(STRING), Fallback::Null),
};
inline constexpr ModelSpec RuleItem{"RuleItem", RULE_ITEM_FIELDS, &ContextOwnedItem, true};

inline constexpr Type RULE_ITEM_RECORD = record(RuleItem);
inline constexpr Field RULES_DATA_FIELDS[] = {
    field("rules", list_of(RULE_ITEM_RECORD)),
};
inline constexpr ModelSpec RulesData{"RulesData", RULES_DATA_FIELDS};

inline constexpr Field MEMORY_ITEM_FIELDS[] = {
    field("key", STRING),
    field("content", STRING, Fallback::EmptyString),
};
inline constexpr ModelSpec MemoryItem{"MemoryItem", MEMORY_ITEM_FIELDS, &ContextOwnedItem, true};

inline constexpr Type MEMORY_ITEM_RECORD = record(MemoryItem);
inline constexpr Field MEMORIES_DATA_FIELDS[] = {
    field("memories", list_of(MEMORY_ITEM_RECORD)),
    field("facets", MAPPING, Fallback::EmptyMapping),
};
inline constexpr ModelSpec MemoriesData{"MemoriesData", MEMORIES_DATA_FIELDS};

inline constexpr Field SKILL_ITEM_FIELDS[] = {
    field("slug", STRING),
    field("content", STRING, Fallback::EmptyString),
    field("enabled", BOOLEAN, Fallback::True),
};
inline constexpr ModelSpec SkillItem{"SkillItem", SKILL_ITEM_FIELDS, &ContextOwnedItem, true};

inline constexpr Type SKILL_ITEM_RECORD = record(SkillItem);
inline constexpr Field SKILLS_DATA_FIELDS[] = {
    field("skills", list_of(SKILL_ITEM_RECORD)),
};
inline constexpr ModelSpec SkillsData{"SkillsData", SKILLS_DATA_FIELDS};

inline constexpr Field CONTEXT_MUTATION_DATA_FIELDS[] = {
    field("primitive", STRING),
    field("operation", STRING),
    field("item", MAPPING),
};
// The answer to one write of a rule, memory, skill or personal-context import.
inline constexpr ModelSpec ContextMutationData{"ContextMutationData", CONTEXT_MUTATION_DATA_FIELDS};

inline constexpr Field PERSONAL_COUNTS_FIELDS[] = {
    field("rules", INTEGER, Fallback::Zero),
    field("memories", INTEGER, Fallback::Zero),
    field("skills", INTEGER, Fallback::Zero),
};
inline constexpr ModelSpec PersonalCounts{"PersonalCounts", PERSONAL_COUNTS_FIELDS};

inline constexpr Field CONNECTED_INFO_FIELDS[] = {
    field("team", optional(STRING), Fallback::Null),
    field("tier", optional(STRING), Fallback::Null),
};
inline constexpr ModelSpec ConnectedInfo{"ConnectedInfo", CONNECTED_INFO_FIELDS};

inline constexpr Field CONTEXT_STATUS_DATA_FIELDS[] = {
    field("mode", STRING),
    field("personal_counts", record(PersonalCounts)),
    field("connected", optional(record(ConnectedInfo)), Fallback::Null),
};
inline constexpr ModelSpec ContextStatusData{"ContextStatusData", CONTEXT_STATUS_DATA_FIELDS};

} // namespace korvid::cockpit
