/*
 * Runs the output helpers in a child process and compares the exact bytes they leave on stdout and
 * stderr. Each stream can be a pipe or a terminal, so a test usually runs one body twice: styled
 * at a terminal, plain through a pipe. The shared console is replaced inside the child before the
 * body runs, so it reflects the child's streams and not those of the test runner. The last test
 * needs no child, since it calls a plain string function.
 */
#include "korvid/display/output.hpp"

#include "testkit/child_output.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

namespace korvid::output {
namespace {

using testkit::ChildSetup;
using testkit::lines_of;
using testkit::repeat;
using testkit::run_in_child;
using testkit::Sink;

const std::string B = "\x1b[1m";
const std::string R = "\x1b[0m";
const std::string DIM = "\x1b[2m";

// Runs body in a child whose shared console is made afresh on the child's own streams.
testkit::ChildOutput run(Sink out, const std::function<void()>& body, unsigned short columns = 40,
                         Sink err = Sink::Pipe) {
    return run_in_child(ChildSetup{out, err, columns}, [&] {
        (void)exchange_console(make_console());
        body();
    });
}

// The header rule as a terminal shows it, `width` cells wide.
std::string header(std::string_view command, int width) {
    // The title is measured in terminal cells, not bytes, because it holds non-ASCII characters.
    // Title, one space and the rule must fill the width exactly, hence the extra 1 taken off the
    // rule's length.
    const std::string title = " " + std::string(SPARKLE) + " korvid " + std::string(command) + " ";
    return B + title + R + " " + DIM + repeat("─", width - console::cell_width(title) - 1) + R +
           "\n";
}

TEST(OutputStatus, PrefixedMarkupOnStdoutStyledAtATerminalPlainWhenPiped) {
    auto body = [] {
        success("[bold]done[/bold]");
        error("bad [red]thing[/red]");
        // Escaped text must come out with its brackets, while the two messages above have theirs
        // read as markup.
        warning(console::escape("[bold]name[/bold]"));
        info("i");
    };
    const auto tty = run(Sink::Terminal, body);
    EXPECT_EQ(tty.out, "\x1b[32m✓" + R + " " + B + "done" + R + "\n" + "\x1b[31m✘" + R +
                           " bad \x1b[31mthing" + R + "\n" + "\x1b[33m⚠" + R +
                           " [bold]name[/bold]\n" + DIM + "⋮" + R + " i\n");
    EXPECT_EQ(tty.err, "");
    const auto piped = run(Sink::Pipe, body);
    EXPECT_EQ(piped.out, "✓ done\n✘ bad thing\n⚠ [bold]name[/bold]\n⋮ i\n");
    EXPECT_EQ(piped.err, "");
}

TEST(OutputHeader, RuleAtATerminalNothingWhenPiped) {
    auto body = [] { command_header("sync"); };
    // `header` already ends in a line break, so the added one stands for a blank line after the
    // rule.
    EXPECT_EQ(run(Sink::Terminal, body, 30).out, header("sync", 30) + "\n");
    EXPECT_EQ(run(Sink::Pipe, body).out, "");
}

TEST(OutputSection, DecoratedAtATerminalBodyAloneWhenPiped) {
    // The body's own "# Rules" heading is expected to vanish in both runs, and the title to be
    // lowercased in the rule.
    auto body = [] { section_display("My Rules", "\n\n# Rules\n\nUse *care*.\n"); };
    EXPECT_EQ(run(Sink::Terminal, body).out,
              "\n" + header("my rules", 40) + "\n" + "Use \x1b[3mcare" + R + ".\n" + "\n");
    EXPECT_EQ(run(Sink::Pipe, body).out, "Use care.\n");
}

TEST(OutputSection, BodyIsLiteralMarkupOrMarkdown) {
    const std::string content = "[bold]x[/bold] *y*";
    auto body = [&] {
        // The last two arguments choose how the body is read: both off keeps it literal, the fifth
        // alone reads bracket markup, and the fourth reads Markdown and leaves brackets literal
        // even with the fifth on.
        section_display("t", content, "purple", false, false);
        section_display("t", content, "purple", false, true);
        section_display("t", content, "purple", true, true);
    };
    EXPECT_EQ(run(Sink::Pipe, body).out, "[bold]x[/bold] *y*\nx *y*\n[bold]x[/bold] y\n");
    const auto tty = lines_of(run(Sink::Terminal, body).out);
    // Each section takes five lines at a terminal: blank, rule, blank, body, blank. Three sections
    // make 15, with the bodies at 3, 8 and 13.
    ASSERT_EQ(tty.size(), 15u);
    EXPECT_EQ(tty[3], "[bold]x[/bold] *y*");
    EXPECT_EQ(tty[8], B + "x" + R + " *y*");
    EXPECT_EQ(tty[13], "[bold]x[/bold] \x1b[3my" + R);
}

TEST(OutputDecorated, FollowsEachConsolesOwnStream) {
    auto body = [] {
        Console err = make_console(console::Stream::Stderr);
        std::printf("%d %d\n", is_decorated(), is_decorated(err));
        // Stdio buffers a piped stdout, so the flush sends the digits out without relying on how
        // the child ends.
        std::fflush(stdout);
        command_header("x", err);
    };
    const auto out_tty = run(Sink::Terminal, body, 20, Sink::Pipe);
    EXPECT_EQ(out_tty.out, "1 0\n");
    EXPECT_EQ(out_tty.err, "");
    const auto err_tty = run(Sink::Pipe, body, 20, Sink::Terminal);
    EXPECT_EQ(err_tty.out, "0 1\n");
    EXPECT_EQ(err_tty.err, header("x", 20) + "\n");
}

TEST(OutputBanner, PrintedDecoratedOrNot) {
    const auto piped = lines_of(run(Sink::Pipe, [] { bridge_banner(); }).out);
    ASSERT_EQ(piped.size(), 7u);
    EXPECT_EQ(piped[0], "");
    EXPECT_EQ(piped[4], "");
    EXPECT_TRUE(piped[5].starts_with("  korvid " + std::string(SPARKLE) + " ")) << piped[5];
    EXPECT_EQ(piped[6], "");
    for (const auto& line : piped)
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    const auto tty = run(Sink::Terminal, [] { bridge_banner(); }).out;
    EXPECT_NE(tty.find(B + "korvid" + R), std::string::npos);
}

TEST(OutputPanelAndMarkdown, PrintOnTheSharedConsole) {
    const auto piped = run(Sink::Pipe, [] {
                           panel("hello", "T");
                           panel("bare");
                           markdown("# H\n\ntext");
                       }).out;
    const auto lines = lines_of(piped);
    ASSERT_EQ(lines.size(), 9u);
    // Piped panels are 80 cells wide, although the child is given 40 columns. Two corners and the
    // 3 cells of " T " leave 75 for the rule, split 37 and 38 with the odd cell on the right.
    EXPECT_EQ(lines[0], "╭" + repeat("─", 37) + " T " + repeat("─", 38) + "╮");
    EXPECT_EQ(lines[1], "│ hello" + std::string(72, ' ') + "│");
    EXPECT_EQ(lines[3], "╭" + repeat("─", 78) + "╮");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
              (std::vector<std::string>{"H", "", "text"}));
}

TEST(OutputStripFirstHeading, DropsOnlyALeadingLevelOneHeading) {
    struct Case {
        std::string in, out;
    };
    // A heading goes only when a line break follows it, so "# Whole" stays. After it, bare line
    // feeds are dropped but a CRLF blank line is kept, as the "# T" case with "Body" shows.
    const std::vector<Case> cases = {
        {"\n\n# Title\n\nParagraph", "Paragraph"},
        {"\n\n  Text\n", "Text\n"},
        {"## Two\n\nx", "## Two\n\nx"},
        {"#NoBlank\nx", "#NoBlank\nx"},
        {"# Whole", "# Whole"},
        {"Intro\n# Later\nx", "Intro\n# Later\nx"},
        {"# T\r\n\r\nBody", "\r\nBody"},
        {"# T\n", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::strip_first_heading(c.in), c.out) << c.in;
}

} // namespace
} // namespace korvid::output
