// The memory group's helpers: the cockpit item of a memory in every record shape, the scope
// labels, the view of one memory and the listing, at a terminal and piped.

#include "korvid/commands/memory/memory.hpp"

#include "testkit/captured_console.hpp"
#include "testkit/child_output.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

namespace korvid::memory {
namespace {

using testkit::CapturedConsole;
using testkit::ChildSetup;
using testkit::Sink;

// Escape sequences spelled out once for the terminal expectation in
// FilterBlockAtATerminalAndPiped: reset, dim and bold. Text from CapturedConsole and from a piped
// child is compared without them, so styling that leaks into either output fails those tests.
const std::string R = "\x1b[0m";
const std::string DIM = "\x1b[2m";
const std::string BOLD = "\x1b[1m";

// Compares the contract item as compact text rather than field by field, so the order of the keys,
// a number against its text form, and an optional key that should be absent all count.
std::string item_line(const Json& memory, std::string_view scope, const Json& scope_id) {
    return json::dump_compact(detail::contract_memory(memory, scope, scope_id).dump());
}

// The scope and scope_id of a case are what the caller read the record under. They act as a
// fallback: the hosted team record is read under project 9 but comes out as team 4, from its own
// scope and teamId.
TEST(MemoryItem, EveryRecordShape) {
    struct Case {
        const char* what;
        Json memory;
        std::string scope;
        Json scope_id;
        std::string expected;
    };
    // Optional output keys appear when the record supplies them: tags, sourceTool and a true
    // conflict show up in the cache row, while a false conflict leaves no key behind. Without a
    // name the key stands in for it, a contextType of memory:rfc gives the key rfc, and enabled
    // false turns the status to archived.
    const Case cases[] = {
        {"a personal record with only a key and a body",
         {{"key", "token-refresh"}, {"content", "c"}},
         "personal",
         nullptr,
         R"({"id":"personal:memory:token-refresh","owningScope":"personal","scopeId":null,"status":"active","metadata":{"name":"token-refresh","category":"reference","sourceAgent":"unknown"},"key":"token-refresh","content":"c"})"},
        {"a hosted team record keeps its own id, scope and owner",
         {{"id", 17}, {"key", "db-pool"}, {"scope", "team"}, {"teamId", 4}},
         "project",
         9,
         R"({"id":"17","owningScope":"team","scopeId":4,"status":"active","metadata":{"name":"db-pool","category":"reference","sourceAgent":"unknown"},"key":"db-pool","content":""})"},
        {"a cache row takes the scope and id it was read under",
         {{"contextType", "memory:rfc"},
          {"content", "body"},
          {"metadata",
           {{"name", "RFC"},
            {"category", "project"},
            {"source_agent", "codex-cli"},
            {"tags", {"api"}},
            {"source_tool", "cli"}}},
          {"conflict", true}},
         "project",
         9,
         R"({"id":"project:memory:rfc","owningScope":"project","scopeId":9,"status":"active","metadata":{"name":"RFC","category":"project","sourceAgent":"codex-cli","tags":["api"],"sourceTool":"cli"},"key":"rfc","content":"body","conflict":true})"},
        {"an id of zero or empty text is no id; no key ends the composed id",
         {{"id", 0}, {"enabled", false}, {"conflict", false}},
         "team",
         "t1",
         R"({"id":"team:memory:","owningScope":"team","scopeId":"t1","status":"archived","metadata":{"name":"","category":"reference","sourceAgent":"unknown"},"key":"","content":""})"},
        {"an empty text id",
         {{"id", ""}, {"key", "k"}, {"scope", "system"}, {"systemId", 3}},
         "project",
         9,
         R"({"id":"system:memory:k","owningScope":"system","scopeId":3,"status":"active","metadata":{"name":"k","category":"reference","sourceAgent":"unknown"},"key":"k","content":""})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(item_line(c.memory, c.scope, c.scope_id), c.expected) << c.what;
}

// The markers cache, api and merged all read as project. Others pass through unchanged, the empty
// marker included.
TEST(MemoryItem, DisplayScopeAndFacets) {
    const std::pair<std::string, std::string> labels[] = {
        {"cache", "project"}, {"api", "project"},   {"merged", "project"}, {"personal", "personal"},
        {"team", "team"},     {"system", "system"}, {"none", "none"},      {"", ""}};
    for (const auto& [marker, label] : labels)
        EXPECT_EQ(detail::display_scope(marker), label) << marker;

    const Json empty = {
        {"categories", Json::array()}, {"sourceAgents", Json::array()}, {"tags", Json::array()}};
    for (const Json& facets : {Json(), Json(nullptr), Json::array(), Json("x")})
        EXPECT_EQ(detail::facets_or_empty(facets), empty) << facets.dump();
    // An object is taken as it is: the missing sourceAgents and tags are not filled in, unlike the
    // replacement for a value that is no object.
    const Json given = {{"categories", {"a"}}};
    EXPECT_EQ(detail::facets_or_empty(given), given);
    // A list sent as null is an empty list; the others stay as sent.
    EXPECT_EQ(detail::facets_or_empty(Json{{"categories", {"a"}}, {"tags", nullptr}}),
              (Json{{"categories", {"a"}}, {"tags", Json::array()}}));
}

// The expected text pins the layout: scope, name and key, then a details line and a description
// line that vanish when they have nothing to show, then a blank line and the body. A missing body
// still ends in its own newline, hence the three newlines after the header in the case without a
// key.
TEST(MemoryView, OneMemoryInFull) {
    struct Case {
        const char* what;
        Json memory;
        std::string expected;
    };
    const Case cases[] = {
        {"the documented example",
         {{"contextType", "memory:rfc-7807-errors"},
          {"content", "All APIs return RFC-7807 error bodies"},
          {"metadata",
           {{"name", "RFC-7807 errors"},
            {"category", "project"},
            {"tags", {"api", "errors"}},
            {"source_agent", "claude-code"},
            {"description", "Error body shape"}}}},
         "[project] RFC-7807 errors  (rfc-7807-errors)\n  project  #api  #errors  claude-code\n"
         "  Error body shape\n\nAll APIs return RFC-7807 error bodies\n"},
        {"no metadata: the key in the name's place",
         {{"key", "k"}, {"metadata", nullptr}, {"content", "b"}},
         "[project] k  (k)\n\nb\n"},
        {"tags alone, numbers among them; an empty name falls back to the key",
         {{"key", "k"}, {"metadata", {{"name", ""}, {"tags", {"x", 42}}, {"category", ""}}}},
         "[project] k  (k)\n  #x  #42\n\n\n"},
        {"no key at all", {{"metadata", {{"name", "N"}}}}, "[project] N  ()\n\n\n"},
        {"brackets everywhere print as they stand",
         {{"key", "[k]"},
          {"content", "[red]body[/red]"},
          {"metadata",
           {{"name", "[bold]n[/bold]"},
            {"category", "[c]"},
            {"tags", {"[t]"}},
            {"source_agent", "[a]"},
            {"description", "[d]"}}}},
         "[project] [bold]n[/bold]  ([k])\n  [c]  #[t]  [a]\n  [d]\n\n[red]body[/red]\n"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the text compared belongs to one memory.
        CapturedConsole console;
        detail::print_full(c.memory, "project");
        EXPECT_EQ(console.text(), c.expected) << c.what;
    }
}

// Builds a minimal record for the listing tests. An empty name or description is left out of the
// metadata rather than stored as empty text, so memory("bare") carries an empty metadata object.
Json memory(std::string key, std::string name = {}, std::string description = {}) {
    Json metadata = Json::object();
    if (!name.empty())
        metadata["name"] = name;
    if (!description.empty())
        metadata["description"] = description;
    return {{"key", std::move(key)}, {"metadata", std::move(metadata)}};
}

// A name equal to the key is not printed twice, so the first two records give lines of the same
// shape. The last record has no metadata and brings its own scope, which wins over the project
// passed in; its brackets are printed inside the label's own pair.
TEST(MemoryView, IndexLinesAndTheFilterLine) {
    const Json memories = Json::array({
        memory("same", "same"),
        memory("bare"),
        memory("[k]", "[n]", "[d]"),
        {{"key", "p"}, {"scope", "[personal]"}},
    });
    // An empty list (tags) and a missing one (sourceAgents) both print as a dash in the filter
    // line.
    const Json facets = {{"categories", {"[c]", "b"}}, {"tags", Json::array()}};
    CapturedConsole console;
    detail::print_listing(memories, facets, std::nullopt, "project");
    EXPECT_EQ(console.text(), "[project] same\n"
                              "[project] bare\n"
                              "[project] [k]  [n]  — [d]\n"
                              "[[personal]] p\n"
                              "filters: category=[c], b | tag=— | source=—\n");
}

// The key argument makes the difference, not the count: a single record listed without a key, as
// in the next test, still gets an index line and the filters. Here the full view replaces both.
TEST(MemoryView, OneMatchByKeyIsShownInFull) {
    CapturedConsole console;
    detail::print_listing(Json::array({memory("k", "N")}), Json::object(), "k", "project");
    EXPECT_EQ(console.text(), "[project] N  (k)\n\n\n");
}

testkit::ChildOutput listing_in_child(Sink out, const Json& memories) {
    // The console is made and installed inside the child, before anything prints, so that it
    // belongs to the child's output and not to the test process. Errors go to a pipe in both
    // modes, which keeps notices apart from the listing.
    return testkit::run_in_child(ChildSetup{out, Sink::Pipe, 80}, [&] {
        (void)output::exchange_console(output::make_console());
        detail::print_listing(memories, {{"categories", {"project"}}, {"tags", {"a", "b"}}},
                              std::nullopt, "personal");
    });
}

// The same record and facets in both modes; the sink alone decides between the styled block and
// the single filter line.
TEST(MemoryView, FilterBlockAtATerminalAndPiped) {
    const Json one = Json::array({memory("k", "N")});
    const auto tty = listing_in_child(Sink::Terminal, one);
    // The values line up because each label and its padding fill nine columns: category and one
    // space, tag and six, source and three. The padding sits outside the dim sequence.
    EXPECT_EQ(tty.out, DIM + "[personal]" + R + " " + BOLD + "k" + R + "  N\n" + "\n" + DIM +
                           "Filter by:" + R + "\n  " + DIM + "category" + R + " project\n  " + DIM +
                           "tag" + R + "      a, b\n  " + DIM + "source" + R + "   —\n");
    const auto piped = listing_in_child(Sink::Pipe, one);
    EXPECT_EQ(piped.out, "[personal] k  N\nfilters: category=project | tag=a, b | source=—\n");

    // With nothing to list, the filter line still goes to standard output while the notice goes to
    // standard error, so a reader of the pipe never takes the notice for a memory.
    const auto empty = listing_in_child(Sink::Pipe, Json::array());
    EXPECT_EQ(empty.out, "filters: category=project | tag=a, b | source=—\n");
    EXPECT_EQ(empty.err, "No memories found for the current filters.\n");
}

// Runs the listing at the cap and one past it. Standard output has the same number of lines both
// times; the notice on standard error is what tells the two apart.
TEST(MemoryView, BrowseCap) {
    for (const int count : {50, 51}) {
        Json memories = Json::array();
        for (int i = 0; i < count; ++i)
            memories.push_back(memory("m" + std::to_string(i)));
        const auto run = listing_in_child(Sink::Pipe, memories);
        const auto lines = testkit::lines_of(run.out);
        // Must stop the test on a mismatch, since the next check indexes into these lines.
        ASSERT_EQ(lines.size(), 51u) << count; // 50 index lines and the filter line
        // Names count from m0, so m49 is the fiftieth record. With 51 records this shows that the
        // first 50 are kept in order and m50 is the one dropped.
        EXPECT_EQ(lines[49], "[personal] m49");
        EXPECT_EQ(run.err,
                  count == 51 ? "showing 50 of 51 — narrow with a key, -q, or --category\n" : "")
            << count;
    }
}

} // namespace
} // namespace korvid::memory
