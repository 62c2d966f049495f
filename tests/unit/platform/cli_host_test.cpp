/*
 * Checks the command-line host: help text, usage errors, exit codes and how much of the command
 * tree gets built. Most tests go through one of two helpers, one that builds a small tree and runs
 * it, and one that hands a table of group builders to run_program. Both catch what is written to
 * the standard streams and return it with the exit code. Parsed values, the builders called and
 * the groups seen are kept in variables at namespace scope, which the helpers reset before a run
 * and the tests read after it.
 */
#include "korvid/platform/cli_host.hpp"
#include "korvid/support/interrupt.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

using namespace korvid;

namespace {

struct Captured {
    int code;
    std::string out;
    std::string err;
};

// Runs `program` on "korvid" and `args`, with what it writes to stdout and stderr caught.
Captured captured(const std::vector<std::string>& args,
                  const std::function<int(int, const char* const*)>& program) {
    // Holds pointers into the strings of args, which outlive the call. The program name comes
    // first because the parser expects it at index 0.
    std::vector<const char*> argv{"korvid"};
    for (auto& a : args)
        argv.push_back(a.c_str());
    std::ostringstream out, err;
    // Swaps the stream buffers, so text written through std::cout and std::cerr lands in the local
    // streams. The old buffers must be put back before those locals are destroyed, or the global
    // streams would point at dead objects.
    auto* old_out = std::cout.rdbuf(out.rdbuf());
    auto* old_err = std::cerr.rdbuf(err.rdbuf());
    int code = program(static_cast<int>(argv.size()), argv.data());
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    return {code, out.str(), err.str()};
}

// What the last dispatch parsed into the command's options.
std::string parsed_name, parsed_note;

// A small tree shaped like the real groups: a group with one command.
Captured dispatch(std::vector<std::string> args, std::function<void()> action = {}) {
    CLI::App app{"Root help.", "korvid"};
    cli_host::configure(app);
    // Zero commands are allowed here, so a bare "korvid" is not a parse error.
    app.require_subcommand(0, 1);
    auto* rules = app.add_subcommand("rules", "Show and manage rules. More text here.");
    rules->require_subcommand(1);
    // The line with a backslash and a b marks the paragraph after it as verbatim. The help test
    // expects its line breaks to survive, with two more spaces in front, while the long paragraph
    // is there to be wrapped.
    auto* add = rules->add_subcommand(
        "add", "Add a rule.\n\n\\b\nExamples:\n  korvid rules add x\n    indented\n\nA long "
               "paragraph that should be reflowed to the width of the terminal because it is "
               "ordinary prose and nothing more.");
    // The parser writes into these by reference. Being static, they can also be read by the lambda
    // below that captures nothing.
    static std::string phase, name;
    // Must be set before the option is added: capture_default_str reads the current value for the
    // help text, and an earlier call may have left another phase here.
    phase = "build";
    add->add_option("--phase", phase, "When the rule applies.")
        ->check(CLI::IsMember({"plan", "build", "review"}))
        ->capture_default_str();
    add->add_option("name", name, "Rule name.")->required();
    // A marker that tells "--note was not given" from "--note was given an empty value".
    parsed_note = "unset";
    parsed_name.clear();
    add->add_option("--note", parsed_note, "A note.");
    static bool force = false;
    add->add_flag("--force", force, "Replace an existing rule.");
    // Copies the name once this command is parsed, before its action runs, so the tests can see it
    // even when no action is given.
    add->parse_complete_callback([] { parsed_name = name; });
    add->callback([action] {
        if (action)
            action();
    });
    return captured(
        args, [&](int argc, const char* const* argv) { return cli_host::run(app, argc, argv); });
}

} // namespace

TEST(CliHost, HelpShowsUsageOptionsChoicesDefaultsAndVerbatimBlocks) {
    // The help text takes its width from COLUMNS, so this has to be set before the run. The limit
    // of 60 in the last check is the same number.
    setenv("COLUMNS", "60", 1);
    auto r = dispatch({"rules", "add", "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage: korvid rules add [OPTIONS] NAME\n"), std::string::npos);
    EXPECT_NE(r.out.find("--phase [plan|build|review]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[default: build]"), std::string::npos) << r.out;
    // The verbatim block keeps its own line breaks and indentation.
    EXPECT_NE(r.out.find("  Examples:\n    korvid rules add x\n      indented\n"),
              std::string::npos)
        << r.out;
    // Ordinary prose is reflowed: no line exceeds the width.
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 60u) << line;
}

TEST(CliHost, GroupHelpListsCommandsByFirstSentence) {
    auto r = dispatch({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage: korvid [OPTIONS] COMMAND [ARGS]...\n"), std::string::npos);
    // The description continues with "More text here.", and only its first sentence may appear in
    // the list.
    EXPECT_NE(r.out.find("Commands:\n  rules  Show and manage rules.\n"), std::string::npos)
        << r.out;
}

TEST(CliHost, UsageErrorsAreAUsageLineAndOneErrorLineWithExit2) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"nope"}, "Error: No such command 'nope'.\n"},
        {{"rules", "nope"}, "Error: No such command 'nope'.\n"},
        {{"rules", "--bogus=1"}, "Error: No such option: --bogus\n"},
        {{"rules", "add", "--bogus", "x"}, "Error: No such option: --bogus\n"},
        {{"rules", "add", "--phase", "ship", "x"}, "Error: "},
        {{"rules", "add"}, "Error: "},
    };
    for (const auto& c : cases) {
        auto r = dispatch(c.args);
        EXPECT_EQ(r.code, 2) << c.args.back();
        EXPECT_EQ(r.out, "");
        // rfind with position 0 can match only at the start, so this checks that the usage line
        // comes first.
        EXPECT_EQ(r.err.rfind("Usage: korvid", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // Two line breaks mean one usage line and one error line, with no help text in between.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
}

TEST(CliHost, CommandOutcomesMapToExitCodes) {
    EXPECT_EQ(dispatch({"rules", "add", "x"}).code, 0);
    // Exit carries its own code, and the host passes it on unchanged.
    EXPECT_EQ(dispatch({"rules", "add", "x"}, [] { throw cli_host::Exit{7}; }).code, 7);

    auto failed =
        dispatch({"rules", "add", "x"}, [] { throw cli_host::CommandError("bad thing"); });
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.err, "Error: bad thing\n");

    // Unexpected errors never show their message (it may hold paths or response bodies).
    auto crashed =
        dispatch({"rules", "add", "x"}, [] { throw std::runtime_error("/secret/path"); });
    EXPECT_EQ(crashed.code, 1);
    // Only the kind of error is shown: std::runtime_error appears as RuntimeError, and the path in
    // its message does not.
    EXPECT_EQ(crashed.err, "Error: unexpected RuntimeError\n");

    // A usage error thrown by the action itself ends like one found by the parser, with code 2.
    auto usage = dispatch({"rules", "add", "x"}, [] { throw cli_host::UsageError("no way"); });
    EXPECT_EQ(usage.code, 2);
    EXPECT_NE(usage.err.find("Error: no way\n"), std::string::npos);

    // An interrupted wait ends with 130 and adds no line of its own.
    auto interrupted = dispatch({"rules", "add", "x"}, [] { throw interrupt::Interrupted{}; });
    EXPECT_EQ(interrupted.code, 130);
    EXPECT_EQ(interrupted.err, "");
}

// "--opt=" is an empty value, as "--opt ''" is; only an option that takes a value reads it so,
// and nothing after "--" is an option.
TEST(CliHost, AnEmptyValueAfterTheEqualsSign) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string note;
        std::string name;
    };
    // In the first row the empty value must not make the option take "x" instead, which would
    // leave NAME missing. --note=a= is split at the first equals sign only, giving "a=". After
    // "--" the text --note= is the rule's name, so the note keeps its "unset" marker.
    const Case cases[] = {
        {{"rules", "add", "--note=", "x"}, 0, "", "x"},
        {{"rules", "add", "--note", "", "x"}, 0, "", "x"},
        {{"rules", "add", "x", "--note="}, 0, "", "x"},
        {{"rules", "add", "--note=a=", "x"}, 0, "a=", "x"},
        {{"rules", "add", "--note=a", "x"}, 0, "a", "x"},
        {{"rules", "add", "--", "--note="}, 0, "unset", "--note="},
    };
    for (const Case& c : cases) {
        const auto r = dispatch(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[2] << r.err;
        EXPECT_EQ(parsed_note, c.note) << c.args[2];
        EXPECT_EQ(parsed_name, c.name) << c.args[2];
    }
    // A flag takes no value, empty or not.
    EXPECT_EQ(dispatch({"rules", "add", "--force=", "x"}).code, 2);
}

TEST(CliHost, GroupWithoutCommandShowsItsHelp) {
    // The group requires a command, yet leaving it out shows help with code 0 and is not treated
    // as a usage error.
    auto r = dispatch({"rules"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage: korvid rules [OPTIONS] COMMAND [ARGS]..."), std::string::npos);
}

TEST(CliHost, FirstSentence) {
    EXPECT_EQ(cli_host::detail::first_sentence("Add a rule. Then more."), "Add a rule.");
    EXPECT_EQ(cli_host::detail::first_sentence("No period here"), "No period here");
    // The line break inside the sentence becomes a space, so the summary fits on one line of a
    // list.
    EXPECT_EQ(cli_host::detail::first_sentence("Spans\nlines. x"), "Spans lines.");
    // A period inside parentheses closes an abbreviation, not the sentence.
    const std::pair<const char*, const char*> cases[] = {
        {"List findings (incl. drift).\n\nMore.", "List findings (incl. drift)."},
        {"Wire (e.g. an IDE. Or not) it. Then", "Wire (e.g. an IDE. Or not) it."},
        {"Nested (a (b. c) d. e) f. G", "Nested (a (b. c) d. e) f."},
        {"Stray) close. Then", "Stray) close."},
        {"Only (incl. this)", "Only (incl. this)"},
        // Parentheses left open: the first period ends it, not the whole text.
        {"Open (incl. more. Then", "Open (incl."},
    };
    for (const auto& [text, summary] : cases)
        EXPECT_EQ(cli_host::detail::first_sentence(text), summary) << text;
}

// run_program builds the groups up to the one the command line names; the commands that walk
// the tree still see all of it.
namespace program {

// Gets a name each time a builder runs, so it shows the order and also whether a group was built
// twice.
std::vector<std::string> built;
std::vector<std::string> seen_tree;
bool walk_tree = false; // whether `run` walks the tree (which builds the whole tree once)

// Records the groups under the current root. The empty filter asks for every subcommand defined,
// not just those parsed on the command line. Without a root the list stays empty.
void note_tree() {
    seen_tree.clear();
    if (const CLI::App* root = cli_host::root_app())
        for (const CLI::App* group : root->get_subcommands({}))
            seen_tree.push_back(group->get_name());
}

void add_group(CLI::App& root, const char* name) {
    built.emplace_back(name);
    auto* group = root.add_subcommand(name, std::string("The ") + name + " group.");
    group->add_subcommand("run", "Run it.")->callback([] {
        if (walk_tree)
            note_tree();
    });
}
void alpha(CLI::App& root) {
    add_group(root, "alpha");
}
void beta(CLI::App& root) {
    add_group(root, "beta");
}
void gamma(CLI::App& root) {
    add_group(root, "gamma");
}
// The order matters: groups are built from the front until the named one is reached, so naming
// beta builds alpha too.
constexpr cli_host::CommandGroup GROUPS[] = {{"alpha", alpha}, {"beta", beta}, {"gamma", gamma}};

Captured run(std::vector<std::string> args) {
    // Clears what earlier runs recorded but leaves walk_tree alone, since a test sets that before
    // calling this.
    built.clear();
    seen_tree.clear();
    return captured(args, [](int argc, const char* const* argv) {
        return cli_host::run_program(GROUPS, argc, argv);
    });
}

// Returns a number that differs from the usual codes 0, 1 and 2, so the test can tell that the
// body's own result came back.
int direct_body() {
    note_tree();
    return 7;
}

} // namespace program

TEST(CliHost, TheProgramBuildsTheGroupsUpToTheOneNamed) {
    using V = std::vector<std::string>;
    struct Case {
        V args;
        V built;
        int code;
    };
    // With "beta", building stops after the second group. A word that names no group matches
    // nothing, so all three are built before the error with code 2. --version alone needs no
    // group, but together with --help the whole list is needed again.
    const Case cases[] = {
        {{"alpha", "run"}, {"alpha"}, 0},
        {{"beta", "run"}, {"alpha", "beta"}, 0},
        {{"gamma", "--help"}, {"alpha", "beta", "gamma"}, 0},
        {{"--help"}, {"alpha", "beta", "gamma"}, 0},
        {{}, {"alpha", "beta", "gamma"}, 0},
        {{"nosuch"}, {"alpha", "beta", "gamma"}, 2},
        {{"--version"}, {}, 0},
        {{"--version", "--help"}, {"alpha", "beta", "gamma"}, 0},
    };
    for (const auto& c : cases) {
        const auto got = program::run(c.args);
        EXPECT_EQ(program::built, c.built) << ::testing::PrintToString(c.args);
        EXPECT_EQ(got.code, c.code) << ::testing::PrintToString(c.args) << got.err;
    }
    // Help lists every group; the version is the same text either way.
    const auto help = program::run({"--help"});
    for (const char* group : {"alpha", "beta", "gamma"})
        EXPECT_NE(help.out.find(group), std::string::npos) << help.out;
    EXPECT_EQ(program::run({"--version"}).out, "korvid, version " KORVID_VERSION "\n");
    EXPECT_EQ(program::run({"--version", "--help"}).code, 0);
}

TEST(CliHost, TheWholeTreeIsThereForTheCommandThatWalksIt) {
    // Switched on for this run alone. If it stayed on, later runs of a "run" command would build
    // the whole tree too and change what "built" records.
    program::walk_tree = true;
    program::run({"alpha", "run"});
    program::walk_tree = false;
    // The running root holds alpha; the walk built the three groups apart.
    EXPECT_EQ(program::built, (std::vector<std::string>{"alpha", "alpha", "beta", "gamma"}));
    EXPECT_EQ(program::seen_tree, (std::vector<std::string>{"alpha", "beta", "gamma"}));

    const char* argv[] = {"korvid", "beta", "run"};
    // Emptied so that the names left by the run above cannot satisfy the check after run_direct.
    program::seen_tree.clear();
    EXPECT_EQ(cli_host::run_direct(program::GROUPS, 3, argv, program::direct_body), 7);
    EXPECT_EQ(program::seen_tree, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // Root and command words exist only while a run is going on; afterwards there is no pointer
    // left to a tree that is gone.
    EXPECT_EQ(cli_host::root_app(), nullptr);
    EXPECT_TRUE(cli_host::command_words().empty());
}

TEST(CliHost, ChoosingTheGroups) {
    struct Case {
        std::vector<const char*> argv;
        std::string word;
        bool version_only;
    };
    // The word is the first argument that is not an option, so "--help rules" still gives "rules".
    // A "--" ends the search, and "attest" after it is not taken as a group. version_only holds
    // for --version without --help, the one case here where no group has to be built.
    const Case cases[] = {
        {{"korvid", "attest", "add"}, "attest", false},
        {{"korvid", "--help", "rules"}, "rules", false},
        {{"korvid", "--version"}, "", true},
        {{"korvid", "--version", "--help"}, "", false},
        {{"korvid", "--", "attest"}, "", false},
        {{"korvid"}, "", false},
    };
    for (const auto& c : cases) {
        const auto choice =
            cli_host::detail::choose_groups(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(choice.word, c.word) << c.argv.size();
        EXPECT_EQ(choice.version_only, c.version_only) << c.argv.size();
    }
}
