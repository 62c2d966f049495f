#include "testkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace korvid::testkit;

TEST(Host, VersionHelpAndUsageErrors) {
    TempDir home("korvid-home");
    auto version = run_korvid({.args = {"--version"}, .home = home.path()});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("korvid, version ", 0), 0u);

    auto help = run_korvid({.args = {"--help"}, .home = home.path()});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("Usage: korvid [OPTIONS]", 0), 0u);

    auto bad = run_korvid({.args = {"--no-such-option"}, .home = home.path()});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("Error: No such option: --no-such-option"), std::string::npos);
}

namespace {

// Words joined by single spaces, so a wrapped text compares with its unwrapped form.
std::string flattened(const std::string& text) {
    std::istringstream in(text);
    std::string flat;
    for (std::string word; in >> word;)
        flat += (flat.empty() ? "" : " ") + word;
    return flat;
}

// The rows of a help's "Commands:" list: each name with its summary, unwrapped.
std::vector<std::pair<std::string, std::string>> command_rows(const std::string& help) {
    std::vector<std::pair<std::string, std::string>> rows;
    bool inside = false;
    for (const std::string& line : lines_of(help)) {
        if (line == "Commands:") {
            inside = true;
        } else if (!inside || !line.starts_with("  ")) {
            inside = false;
        } else if (line.starts_with("   ") && !rows.empty()) {
            rows.back().second += " " + line;
        } else {
            const auto name_end = line.find(' ', 2);
            rows.emplace_back(line.substr(2, name_end - 2), line.substr(name_end));
        }
    }
    for (auto& row : rows)
        row.second = flattened(row.second);
    return rows;
}

// A command's own help text: what its help shows between the usage line and its lists.
std::string description_of(const std::string& help) {
    std::string text;
    for (const std::string& line : lines_of(help)) {
        if (line == "Options:" || line == "Commands:")
            break;
        if (!line.starts_with("Usage: "))
            text += line + "\n";
    }
    return flattened(text);
}

} // namespace

// A summary in a group's list of commands is the whole first sentence of the command's help:
// its start, ending in a period, with every parenthesis it opened closed.
TEST(Host, EachSummaryIsTheWholeFirstSentence) {
    TempDir home("korvid-home");
    const auto help = [&](std::vector<std::string> path) {
        path.emplace_back("--help");
        auto run = run_korvid({.args = path, .env = {{"COLUMNS", "100"}}, .home = home.path()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return run.out;
    };
    // Each group with its help, walked depth first from the root.
    std::vector<std::pair<std::vector<std::string>, std::string>> groups{{{}, help({})}};
    std::size_t commands = 0;
    std::string findings;
    while (!groups.empty()) {
        const auto [group, group_help] = groups.back();
        groups.pop_back();
        for (const auto& [name, summary] : command_rows(group_help)) {
            std::vector<std::string> path = group;
            path.push_back(name);
            SCOPED_TRACE(name);
            ++commands;
            std::string own = help(path);
            EXPECT_TRUE(description_of(own).starts_with(summary)) << summary << "\n" << own;
            EXPECT_TRUE(summary.ends_with('.')) << summary;
            EXPECT_EQ(std::count(summary.begin(), summary.end(), '('),
                      std::count(summary.begin(), summary.end(), ')'))
                << summary;
            if (path == std::vector<std::string>{"findings"})
                findings = summary;
            groups.emplace_back(std::move(path), std::move(own));
        }
    }
    EXPECT_GT(commands, 20u);
    EXPECT_EQ(findings, "List and inspect check findings (incl. synthetic drift).");
}
