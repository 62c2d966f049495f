#pragma once
// Personal items under the repository's: when both sides hold an item of the same identity,
// the repository's wins and the personal one is dropped whole. Callers pass the personal
// side first. Nothing is read or written; the skill merge logs a warning per dropped skill.

#include "korvid/support/json/json.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace korvid::personal_merge {

using Json = json::Json;

// An item's identity; the empty key means none (never collides, always kept).
using KeyFn = std::function<std::string(const Json& item)>;
using ShadowFn = std::function<void(const std::string& key, const Json& personal_item)>;

// The repository items in their order (never de-duplicated), then the personal items whose
// key no repository item has, in their order; on_shadow is called for each dropped one.
[[nodiscard]] Json merge_by_key(const Json& personal, const Json& repo, const KeyFn& key_fn,
                                const ShadowFn& on_shadow = nullptr);

[[nodiscard]] Json merge_memories(const Json& personal, const Json& repo);
// Skills by slug (an unsafe or unreadable slug is no key); each dropped personal skill is
// logged at warning level with both sides' sources.
[[nodiscard]] Json merge_skills(const Json& personal, const Json& repo);
// Docs by what follows "doc:" in contextType.
[[nodiscard]] Json merge_docs(const Json& personal, const Json& repo);
// Flat rules by ruleType and name.
[[nodiscard]] Json merge_rules_list(const Json& personal, const Json& repo);
// Sectioned rules maps: per section, per slug, the repository's entry replaces the personal
// one in place and its other entries follow.
[[nodiscard]] Json merge_rule_sections(const Json& personal, const Json& repo);

} // namespace korvid::personal_merge
