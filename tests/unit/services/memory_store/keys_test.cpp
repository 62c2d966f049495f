/*
 * Checks the functions that work on memory rows as plain JSON values, without files or network:
 * deriving a key from text, reading a row's key, shaping a row into its public record, collecting
 * facets, filtering and resolving a typed key. Rows may spell a field in camelCase or snake_case,
 * keep the key in different places or lack most fields, and much of the tables fixes which
 * spelling or fallback wins. The filter and resolve tests reduce their results to keys through
 * memory_key, so they rely on its own table holding.
 */
#include "korvid/services/memory_store/memory_store.hpp"

#include <gtest/gtest.h>

namespace korvid::memory_store {
namespace {

// Text is lower-cased, characters other than a-z, 0-9 and the hyphen become hyphens, the ends are
// trimmed, and the result is cut to 40 characters and trimmed again. 39 a's, a hyphen and ten b's
// are cut right after the hyphen, which is then trimmed, leaving 39 a's. Hyphens already in the
// text are kept, so "a - b" gives three in a row. If nothing is left, the key is "memory".
TEST(SlugifyMemoryKey, Table) {
    // One literal below is split after \xbc because a hex escape takes in all hex digits that
    // follow, and the "be" of "ber" would be read as part of it.
    const std::pair<std::string, std::string> cases[] = {
        {"Hello World!", "hello-world"},
        {"  Team Notes  ", "team-notes"},
        {"__init__", "init"},
        {"\xc3\xbc"
         "ber caf\xc3\xa9",
         "ber-caf"},
        {"a - b", "a---b"},
        {"!!!", "memory"},
        {"", "memory"},
        {std::string(39, 'a') + "-" + std::string(10, 'b'), std::string(39, 'a')},
        {std::string(60, 'x'), std::string(40, 'x')},
        {std::string(39, 'a') + "_-b", std::string(39, 'a')},
        // Lower-casing is Unicode-wide and comes before the ASCII filter: the Kelvin sign
        // lowers to an ASCII k, a dotted capital I to i and a combining dot.
        {"\xe2\x84\xaa", "k"},
        {"\xc4\xb0stanbul", "i-stanbul"},
    };
    for (const auto& [text, key] : cases)
        EXPECT_EQ(slugify_memory_key(text), key) << text;
}

// A non-empty contextType decides whether context_type is looked at: "rule:a" hides the "memory:z"
// beside it and the result comes from `key`, while an empty one lets context_type through. The
// prefix is case-sensitive, and "memory:" with nothing after it is an empty key, not a reason to
// fall back to `key`. Numeric keys become text.
TEST(MemoryKey, EveryRowShape) {
    const std::pair<Json, std::string> cases[] = {
        {{{"contextType", "memory:deploy-notes"}}, "deploy-notes"},
        {{{"context_type", "memory:x"}}, "x"},
        {{{"contextType", "memory:"}, {"key", "k"}}, ""},
        {{{"contextType", "Memory:a"}, {"key", "y"}}, "y"},
        {{{"contextType", "rule:a"}, {"context_type", "memory:z"}, {"key", "y"}}, "y"},
        {{{"contextType", ""}, {"context_type", "memory:z"}}, "z"},
        {{{"key", 42}}, "42"},
        {{{"key", 1.5}}, "1.5"},
        {{{"key", ""}}, ""},
        {Json::object(), ""},
    };
    for (const auto& [row, key] : cases)
        EXPECT_EQ(memory_key(row), key) << row.dump();
}

// With only a key to go on, the record still has each of these fields: the name is taken from the
// key, and a missing scope id is an explicit null.
TEST(PublicMemory, BareRowGetsDefaults) {
    const Json row{{"contextType", "memory:k"}, {"metadata", Json::object()}};
    const Json expected{
        {"key", "k"},
        {"scope", "project"},
        {"scopeId", nullptr},
        {"content", ""},
        {"metadata", {{"name", "k"}, {"category", "reference"}, {"sourceAgent", "unknown"}}},
        {"status", "active"}};
    const Json record = public_memory(row);
    EXPECT_EQ(record, expected);
    EXPECT_EQ(record.dump(), expected.dump()); // key order too
}

// An explicit scopeId comes first, even 0, then the teamId or projectId that belongs to the row's
// scope, then the default id. The default applies only if its scope is the row's own: a team row
// gets 3 from the team default but null from the project default, whose 3 is a project's id.
TEST(PublicMemory, ScopeIds) {
    const PublicMemoryDefaults project3{"project", 3};
    const PublicMemoryDefaults team3{"team", 3};
    EXPECT_EQ(public_memory({{"scope", "team"}, {"teamId", 7}}, team3)["scopeId"], 7);
    EXPECT_TRUE(public_memory({{"scope", "team"}}, project3)["scopeId"].is_null());
    EXPECT_EQ(public_memory({{"scope", "team"}}, team3)["scopeId"], 3);
    EXPECT_EQ(public_memory({{"scope", "team"}, {"scopeId", 0}, {"teamId", 7}}, team3)["scopeId"],
              0);
    EXPECT_EQ(public_memory({{"projectId", 9}}, project3)["scopeId"], 9);
    const Json personal = public_memory({{"source", "personal"}}, {"personal", nullptr});
    EXPECT_EQ(personal["scope"], "personal");
    EXPECT_TRUE(personal["scopeId"].is_null());
}

// An explicit status beats `enabled`, and only a JSON false archives a row; 0 and the string
// "false" leave it active. A truthy conflict is turned into true, and otherwise the key is left
// out of the record.
TEST(PublicMemory, StatusAndConflict) {
    EXPECT_EQ(public_memory({{"status", "draft"}, {"enabled", false}})["status"], "draft");
    EXPECT_EQ(public_memory({{"enabled", false}})["status"], "archived");
    EXPECT_EQ(public_memory({{"enabled", 0}})["status"], "active");
    EXPECT_EQ(public_memory({{"enabled", "false"}})["status"], "active");
    EXPECT_EQ(public_memory({{"conflict", "yes"}})["conflict"], true);
    EXPECT_FALSE(public_memory({{"conflict", false}}).contains("conflict"));
    EXPECT_FALSE(public_memory(Json::object()).contains("conflict"));
}

// A null camelCase field gives way to its snake_case spelling, so actorKind becomes "human". An
// empty string does not: the empty sourceTool hides "cli" and is then dropped itself, as is the
// empty tag list. Fields outside the known set, such as `secret`, do not reach the record.
TEST(PublicMemory, MetadataAliasesAndOptionalKeys) {
    const Json row{{"key", "k"},
                   {"content", "c"},
                   {"metadata",
                    {{"sourceTool", ""},
                     {"source_tool", "cli"},
                     {"source_agent", "codex-cli"},
                     {"actor_id", "u1"},
                     {"actorKind", nullptr},
                     {"actor_kind", "human"},
                     {"tags", Json::array()},
                     {"description", "d"},
                     {"secret", "not carried"}}}};
    // A copy to compare with afterwards, since shaping the record must leave the caller's row
    // unchanged.
    const Json before = row;
    const Json meta = public_memory(row)["metadata"];
    EXPECT_EQ(meta, (Json{{"name", "k"},
                          {"category", "reference"},
                          {"sourceAgent", "codex-cli"},
                          {"description", "d"},
                          {"actorId", "u1"},
                          {"actorKind", "human"}}));
    EXPECT_EQ(row, before);
    EXPECT_EQ(
        public_memory(
            {{"metadata", {{"source_tool", "cli"}, {"tags", {"a"}}}}})["metadata"]["sourceTool"],
        "cli");
}

// A stored row whose key is only in contextType. Its metadata gets no name unless the caller
// passes one, which matters for the search tests below.
Json row(std::string key, Json metadata, std::string content = "") {
    return {{"contextType", "memory:" + key}, {"content", content}, {"metadata", metadata}};
}

// Repeated values appear once and empty strings are dropped. Sorting is case-sensitive with
// capitals first, so "Beta" precedes "project". Row e has no metadata and adds nothing, and an
// empty corpus still yields the three lists.
TEST(Facets, DistinctSortedStrings) {
    EXPECT_EQ(compute_facets(Json::array()), (Json{{"categories", Json::array()},
                                                   {"sourceAgents", Json::array()},
                                                   {"tags", Json::array()}}));
    const Json rows = Json::array({
        row("a", {{"category", "project"},
                  {"sourceAgent", "claude-code"},
                  {"source_agent", "codex-cli"},
                  {"tags", {"ops", "", "ci"}}}),
        row("b", {{"category", "user"}, {"source_agent", "codex-cli"}}),
        row("c", {{"category", "project"}, {"tags", {"ci"}}}),
        row("d", {{"category", "Beta"}, {"sourceAgent", ""}}),
        {{"key", "e"}},
    });
    EXPECT_EQ(compute_facets(rows), (Json{{"categories", {"Beta", "project", "user"}},
                                          {"sourceAgents", {"claude-code", "codex-cli"}},
                                          {"tags", {"ci", "ops"}}}));
}

// All given criteria must hold together. Category, tag and agent match whole values with case, so
// "Project" finds nothing and the tag "ops" does not find "devops". Search ignores case, beyond
// ASCII too, and looks for a substring in name, description and content, but not in tags or in a
// stored row's key.
TEST(Filter, CriteriaCombine) {
    const Json rows = Json::array({
        row("deploy",
            {{"name", "alpha"}, {"description", "beta"}, {"category", "project"}, {"tags", {"ci"}}},
            "deploy steps"),
        row("other", {{"category", "project"}, {"tags", {"devops"}}, {"source_agent", "x"}}),
        row("third", {{"category", "user"}, {"tags", {"ci"}}}),
        {{"key", "bare"}, {"content", "\xc3\xa9t\xc3\xa9 plans"}},
    });
    // Keeps the order of the filtered rows, so the comparisons below check order as well as
    // membership.
    const auto keys = [](const Json& list) {
        std::vector<std::string> out;
        for (const Json& r : list)
            out.push_back(memory_key(r));
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(filter_memories(rows), rows);
    // Empty strings behave like criteria that were not given.
    EXPECT_EQ(filter_memories(rows, {"", "", "", ""}), rows);
    EXPECT_EQ(keys(filter_memories(rows, {.category = "Project"})), V{});
    EXPECT_EQ(keys(filter_memories(rows, {.tag = "ops"})), V{});
    EXPECT_EQ(keys(filter_memories(rows, {.source_agent = "x"})), V{"other"});
    EXPECT_EQ(keys(filter_memories(rows, {.category = "project", .tag = "ci"})), V{"deploy"});
    EXPECT_EQ(keys(filter_memories(rows, {.search = "DEPLOY"})), V{"deploy"});
    // "alpha" is the name and "beta" the description, so a search can match across the two fields,
    // joined by a space.
    EXPECT_EQ(keys(filter_memories(rows, {.search = "alpha beta"})), V{"deploy"});
    EXPECT_EQ(keys(filter_memories(rows, {.search = " "})),
              (V{"deploy", "other", "third", "bare"}));
    EXPECT_EQ(keys(filter_memories(rows, {.search = "\xc3\x89T\xc3\x89"})), V{"bare"});
    EXPECT_EQ(keys(filter_memories(rows, {.tag = "ci"})), (V{"deploy", "third"}));
    EXPECT_EQ(keys(filter_memories(rows, {.category = "user"})), V{"third"});
    EXPECT_EQ(keys(filter_memories(rows, {.search = "devops"})), V{});
    EXPECT_EQ(keys(filter_memories(rows, {.search = "third"})), V{});
    // A public record's name falls back to its key, so there the key text is found.
    EXPECT_EQ(keys(filter_memories(Json::array({public_memory(rows[2])}), {.search = "third"})),
              V{"third"});
}

// Keys are tried as an exact match, then as a prefix, then as a substring, and the first tier with
// a hit ends the search. "deploy" starts two keys, so "release-deploy", which merely contains it,
// is not offered. One inexact hit is "fuzzy", several are "candidates". Case counts:
// "Deploy-Notes" matches nothing.
TEST(ResolveKey, Tiers) {
    const Json rows = Json::array(
        {row("deploy-notes", {}), row("deploy-checklist", {}), row("release-deploy", {})});
    // Pairs the matched keys, in row order, with the kind, so one comparison checks both.
    const auto resolve = [&](std::string_view key) {
        const auto r = resolve_key(rows, key);
        std::vector<std::string> keys;
        for (const Json& m : r.matches)
            keys.push_back(memory_key(m));
        return std::make_pair(keys, r.kind);
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(resolve("deploy-notes"), std::make_pair(V{"deploy-notes"}, std::string("exact")));
    EXPECT_EQ(resolve("deploy-n"), std::make_pair(V{"deploy-notes"}, std::string("fuzzy")));
    EXPECT_EQ(resolve("deploy"),
              std::make_pair(V{"deploy-notes", "deploy-checklist"}, std::string("candidates")));
    EXPECT_EQ(resolve("release"), std::make_pair(V{"release-deploy"}, std::string("fuzzy")));
    EXPECT_EQ(resolve("notes"), std::make_pair(V{"deploy-notes"}, std::string("fuzzy")));
    EXPECT_EQ(resolve("Deploy-Notes"), std::make_pair(V{}, std::string("none")));

    // The same key may exist in two scopes, so "exact" can come with more than one match and a
    // caller has to check the count.
    const Json two_scopes = Json::array({row("k", {}), {{"key", "k"}, {"scope", "personal"}}});
    EXPECT_EQ(resolve_key(two_scopes, "k").kind, "exact");
    EXPECT_EQ(resolve_key(two_scopes, "k").matches.size(), 2u);
    // The empty key is a prefix of every key, so the number of rows sets the kind: two give
    // "candidates", one "fuzzy", none "none".
    EXPECT_EQ(resolve_key(two_scopes, "").kind, "candidates");
    EXPECT_EQ(resolve_key(Json::array({row("k", {})}), "").kind, "fuzzy");
    EXPECT_EQ(resolve_key(Json::array(), "").kind, "none");
    // A keyless row matches only the empty key, and then exactly.
    const Json keyless = Json::array({row("k", {}), {{"content", "no key"}}});
    EXPECT_EQ(resolve_key(keyless, "").kind, "exact");
    // The keyless row's key reads as empty and equals the typed one, so the exact tier ends the
    // search before "k" could match by prefix.
    EXPECT_EQ(resolve_key(keyless, "").matches, Json::array({keyless[1]}));
    EXPECT_EQ(resolve_key(keyless, "k").matches, Json::array({keyless[0]}));
}

} // namespace
} // namespace korvid::memory_store
