/*
 * Checks how a declarative state document becomes console text, from single file entries through
 * nested mappings to whole categories. Most comparisons strip the mark-up first, so they test the
 * words and indentation a reader sees and that brackets from the data print literally.
 */
#include "korvid/cmdsupport/state_text.hpp"

#include "korvid/support/console/console.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <gtest/gtest.h>

namespace korvid::state_text {
namespace {

using json::Json;
using Strings = std::vector<std::string>;

// What a reader sees of the mark-up.
std::string seen(std::string_view markup) {
    return console::strip_markup(markup);
}

TEST(StateDisplay, FileEntriesShowTheirFileMethodsAndRoleLiterally) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {yaml::load("{file: a.py, methods: [run, 2], role: router}"), "a.py (run, 2) — router"},
        {yaml::load("{file: a.py, methods: [], role: ''}"), "a.py"},
        {yaml::load("{methods: [x]}"), "? (x)"},
        {Json("src/[red]x[/red].py"), "src/[red]x[/red].py"},
        {Json(42), "42"},
    };
    // Empty methods or an empty role leave out their brackets or dash, a missing file shows "?",
    // and an entry that is no mapping prints as its plain value.
    for (const auto& [entry, expected] : cases)
        EXPECT_EQ(seen(format_file_entry(entry)), expected) << entry.dump();
}

TEST(StateDisplay, MappingsBecomeIndentedLines) {
    Strings lines{"kept"};
    // render_dict appends, so "kept" must stay first, and the 2 is the starting indentation. A
    // mapping inside a list puts its members below an empty bullet.
    render_dict(lines,
                yaml::load("{name: '[b]x', tags: [a, {k: v}], nested: {deep: 1}, empty: [], "
                           "none: {}, flag: true}"),
                2);
    Strings plain;
    for (const auto& line : lines)
        plain.push_back(seen(line));
    EXPECT_EQ(plain, (Strings{"kept", "  name: [b]x", "  tags:", "    • a", "    •", "      k: v",
                              "  nested:", "    deep: 1", "  empty: (none)", "  none: (none)",
                              "  flag: True"}));
}

TEST(StateDisplay, CategoriesCompactAndFull) {
    const Json state = yaml::load(R"(
metadata: {version: 3, serial: 12, commit_sha: abc}
architecture:
  api: {type: service, description: "Serves the API\nin two lines", facts: [fast]}
  plain: a text
)");
    // Evidence is looked up by category and entry name joined with a dot. The compact form leaves
    // out facts and cuts the description to its first line.
    const Json map = yaml::load("architecture.api: [{file: s.py, role: r}]");
    EXPECT_EQ(seen(format_declarative_state(state, std::nullopt, true)),
              "version 3 · serial 12 · commit abc\n\narchitecture (2)\n"
              "  api (service) — Serves the API…\n  plain: a text");
    EXPECT_EQ(seen(format_declarative_state(state, map, false)),
              "version 3 · serial 12 · commit abc\n\narchitecture (2)\n\n"
              "  api (service)\n    description: Serves the API\nin two lines\n    facts:\n"
              "      • fast\n    evidence:\n      s.py — r\n\n  plain: a text");
    EXPECT_EQ(seen(format_declarative_state(yaml::load("metadata: {version: 1, x: y}"),
                                            std::nullopt, true)),
              "version 1\n\nmetadata (2)\n  version: 1\n  x: y");
    // Empty metadata gives no header, and the entries are taken from inside "entities", which is
    // not itself shown.
    EXPECT_EQ(seen(format_declarative_state(
                  yaml::load("metadata: {}\ndata_model: {entities: {user: {type: table}}}"),
                  std::nullopt, true)),
              "data_model (1)\n  user (table)");
}

} // namespace
} // namespace korvid::state_text
