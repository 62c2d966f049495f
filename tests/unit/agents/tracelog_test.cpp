/*
 * Checks the session record, the default tool vocabulary and the model window lookup of
 * korvid::tracelog. The record is compared as dumped JSON text, so its key order is fixed along
 * with its values, and the lookup runs through a table of model ids.
 */
#include "korvid/agents/tracelog.hpp"

#include <gtest/gtest.h>

namespace korvid::tracelog {
namespace {

TEST(SessionFacts, EmptyFormInItsFixedKeyOrder) {
    EXPECT_EQ(json::dump_compact(SessionFacts::empty().to_dict()),
              R"({"version":1,"session_id":null,"context_window":{"used":null,"window":null},)"
              R"("trace":[],"trace_supported":false,"written_files":[],"writes_in_trace":false,)"
              R"("first_stable_tokens":null,"steps":[],"tokens":null,"korvid_usage":null,)"
              R"("prefixmix":null,"context_sources":null})");
    EXPECT_EQ(SessionFacts::empty("abc").to_dict()["session_id"], "abc");
}

// Two records must not share containers, and a dict must not alias its record.
TEST(SessionFacts, RecordsOwnTheirContainers) {
    SessionFacts one;
    SessionFacts two;
    one.trace.push_back(Json{{"tool", "Read"}});
    one.context_window["segments"] = Json::array();
    EXPECT_TRUE(two.trace.empty());
    EXPECT_FALSE(two.context_window.contains("segments"));

    // The dict is a copy: pushing onto it leaves the record's trace at one entry.
    Json dict = one.to_dict();
    dict["trace"].push_back(Json{{"tool", "Edit"}});
    EXPECT_EQ(one.trace.size(), 1u);
    EXPECT_EQ(dict["context_window"].size(), 3u);

    // Tokens set to an empty object stay {} and do not turn into null.
    one.tokens = Json::object();
    EXPECT_EQ(one.to_dict()["tokens"], Json::object());
}

TEST(ToolVocabulary, ClaudeDefaults) {
    const ToolVocabulary& v = CLAUDE_VOCAB();
    EXPECT_EQ(v.name, "claude");
    EXPECT_TRUE(v.delete_tools.empty());
    EXPECT_EQ(v.shell_tools, std::vector<std::string>{"Bash"});
    EXPECT_FALSE(v.strip_cd);
    // The default tool lists come from the struct, so a name alone equals the Claude vocabulary.
    EXPECT_EQ(v, ToolVocabulary{.name = "claude"});
    EXPECT_NE(v, (ToolVocabulary{.name = "claude", .strip_cd = true}));
    EXPECT_TRUE(contains(v.read_tools, "Grep"));
    EXPECT_FALSE(contains(v.read_tools, "grep"));
}

// A known name must stand at the start and be followed by the end or a hyphen:
// "claude-opus-4-6-20260101" matches, "claude-sonnet-4-60" does not.
TEST(ClaudeWindowFor, KnownModelsOnly) {
    const std::pair<std::optional<std::string_view>, std::optional<std::int64_t>> cases[] = {
        {"claude-sonnet-4-6", 1000000},        {"claude-opus-4-6-20260101", 1000000},
        {"claude-opus-4-9", 1000000},          {"claude-opus-5", 1000000},
        {"claude-sonnet-5-x", 1000000},        {"claude-fable-5", 1000000},
        {"claude-mythos-5-2026", 1000000},     {"claude-haiku-4-5", 200000},
        {"claude-haiku-4-5-20251001", 200000}, {"claude-opus-4-5", std::nullopt},
        {"claude-sonnet-4-5", std::nullopt},   {"claude-haiku-4-6", std::nullopt},
        {"claude-sonnet-4-60", std::nullopt},  {"claude-sonnet-4-6x", std::nullopt},
        {"Claude-Sonnet-4-6", std::nullopt},   {" claude-sonnet-4-6", std::nullopt},
        {"x-claude-sonnet-4-6", std::nullopt}, {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [model, window] : cases)
        EXPECT_EQ(claude_window_for(model), window) << model.value_or("(null)");
}

} // namespace
} // namespace korvid::tracelog
