#include "korvid/commands/command_table.hpp"

#include "korvid/agents/usage_count.hpp"
#include "korvid/cmdsupport/command_paths.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <set>

namespace korvid::command_table {
namespace {

// The host stops adding groups at the one the command line names, so a word paired with
// another module's registrar would leave its command out of the tree.
TEST(CommandTable, EachWordIsTheGroupItsRegistrarAdds) {
    std::set<std::string_view> words;
    for (const cli_host::CommandGroup& group : GROUPS) {
        CLI::App root{"root", "korvid"};
        group.add(root);
        const auto added = root.get_subcommands({});
        ASSERT_EQ(added.size(), 1u) << group.word;
        EXPECT_EQ(added.front()->get_name(), group.word);
        EXPECT_TRUE(words.insert(group.word).second) << group.word << " is listed twice";
    }
}

// The histogram's fallback keys a call only when it names a command: a word that is none would
// be counted as korvid's, a command left out would be counted as a bare shell call.
TEST(CommandTable, TheHistogramsFallbackIsTheCommandWords) {
    std::set<std::string_view> words;
    for (const cli_host::CommandGroup& group : GROUPS)
        words.insert(group.word);
    const std::set<std::string_view> fallback(std::begin(usage_count::STATIC_SUBCOMMAND_FALLBACK),
                                              std::end(usage_count::STATIC_SUBCOMMAND_FALLBACK));
    for (const std::string_view word : fallback)
        EXPECT_TRUE(words.contains(word)) << word << " is no command";
    for (const std::string_view word : words)
        EXPECT_TRUE(fallback.contains(word)) << word << " is missing from the fallback";
    EXPECT_EQ(fallback.size(), std::size(usage_count::STATIC_SUBCOMMAND_FALLBACK));
}

TEST(CommandTable, TheHistogramKnowsTheProgramsCommands) {
    // As the program runs the commit hook's row: the whole tree is there while the body runs.
    command_paths::install();
    std::optional<std::string> key;
    const char* argv[] = {"korvid", "attest", "add"};
    EXPECT_EQ(cli_host::run_direct(GROUPS, 3, argv,
                                   [&key] {
                                       key = usage_count::histogram_key_for_tool_call(
                                           "Bash", "korvid rules show --json");
                                       return 0;
                                   }),
              0);
    usage_count::set_command_paths(nullptr);
    EXPECT_EQ(key, "korvid:cli:rules show");
}

} // namespace
} // namespace korvid::command_table
