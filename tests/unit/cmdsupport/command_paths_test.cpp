/*
 * Checks how the paths of a CLI11 command tree become the histogram keys for shell calls to
 * korvid. The fixture installs the path provider before each test and clears it afterwards,
 * because usage_count holds it as process-wide state. One test asks for keys from inside a running
 * dispatch, the other checks what remains when there is no tree.
 */
#include "korvid/cmdsupport/command_paths.hpp"

#include "korvid/agents/usage_count.hpp"
#include "korvid/platform/cli_host.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

namespace korvid::command_paths {
namespace {

using usage_count::KeySet;
using OK = std::optional<std::string>;

class CommandPaths : public ::testing::Test {
  protected:
    void SetUp() override { install(); }
    void TearDown() override { usage_count::set_command_paths(nullptr); }
};

TEST_F(CommandPaths, TheHistogramFollowsTheRunningCommandTree) {
    // Keys computed while the host dispatches see its tree, including nested groups.
    CLI::App app{"test", "korvid"};
    auto* rules = app.add_subcommand("rules");
    rules->add_subcommand("show");
    auto* state = app.add_subcommand("state");
    state->add_subcommand("graph")->add_subcommand("deep");
    std::vector<OK> keys;
    // The keys are computed in a callback because the tree can be seen only while cli_host::run is
    // dispatching.
    rules->add_subcommand("probe")->callback([&] {
        for (const char* cmd : {"korvid rules show --json", "korvid rules other",
                                "korvid state graph deep", "korvid state deep", "korvid sync"})
            keys.push_back(usage_count::histogram_key_for_tool_call("Bash", cmd));
    });
    const char* argv[] = {"korvid", "rules", "probe"};
    ASSERT_EQ(cli_host::run(app, 3, argv), 0);
    // A key keeps the longest known path, up to two words: "rules other" shortens to "rules", and
    // "state graph deep" to "state graph". "sync" is not in the tree, so the tool name "Bash"
    // remains.
    const std::vector<OK> expected = {"korvid:cli:rules show", "korvid:cli:rules",
                                      "korvid:cli:state graph", "korvid:cli:state", "Bash"};
    EXPECT_EQ(keys, expected);
    // Cached for the process: the tree is not walked again.
    EXPECT_EQ(usage_count::histogram_key_for_tool_call("Bash", "korvid rules show"),
              "korvid:cli:rules show");
    EXPECT_TRUE(usage_count::detail::known_korvid_subcommands().count("state graph deep"));
}

TEST_F(CommandPaths, NoTreeNamesNoPath) {
    CLI::App bare{"bare", "korvid"};
    // CLI11 stores an option group as a nameless subcommand, which must not add an empty path.
    bare.add_option_group("an option group");
    EXPECT_EQ(paths_of(&bare), KeySet{});
    EXPECT_EQ(paths_of(nullptr), KeySet{});
    // Outside a dispatch there is no tree: usage_count keeps its fallback.
    const KeySet fallback(std::begin(usage_count::STATIC_SUBCOMMAND_FALLBACK),
                          std::end(usage_count::STATIC_SUBCOMMAND_FALLBACK));
    EXPECT_EQ(usage_count::detail::known_korvid_subcommands(), fallback);
}

} // namespace
} // namespace korvid::command_paths
