/*
 * Checks what the console prints by comparing whole strings, escape sequences included. Most tests
 * build a Capture, whose console writes into a string they then read: styled() stands for a
 * terminal with colours and lean() for a pipe, and the same input often goes through both. Tests
 * about stream detection and write sizes need real file descriptors, so they run in a child
 * process and read back what it sent. Two tests change environment variables of the whole process
 * and unset them again before they end.
 */
#include "korvid/support/console/console.hpp"

#include "testkit/child_output.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace korvid::console {
namespace {

using testkit::lines_of;
using testkit::repeat;

const std::string B = "\x1b[1m";
const std::string R = "\x1b[0m";

// The console keeps writing to the string it was built with, so text is declared first: it exists
// before console is constructed and outlives it. A copy or move would leave the new console tied
// to the old object's string.
struct Capture {
    std::string text;
    Console console;
    explicit Capture(Options options) : console(text, options) {}
};

// A terminal console with styles on, 40 cells wide.
Capture styled(int width = 40) {
    // Returned as a temporary, so the Capture is built directly in the caller's variable and its
    // console stays bound to that variable's own text. Going through a named local could break
    // this.
    return Capture(Options(true, width, false));
}
// A piped console, 40 cells wide.
Capture lean(int width = 40) {
    return Capture(Options(false, width, false));
}

TEST(ConsoleMarkup, TagsBecomeStylesAtATerminalAndVanishWhenPiped) {
    struct Case {
        std::string markup, terminal, piped;
    };
    // At a terminal each change of style resets and then reopens whatever is still active. In
    // "[bold]a[red]b[/]c[/bold]", a is printed in 1, b in 1;31, and after [/] closes only red, c
    // is printed in 1 again. A bare [/] with nothing open is plain text, as the row
    // "a[/bold]b[/]c" shows.
    const std::vector<Case> cases = {
        {"[bold]b[/bold] x", B + "b" + R + " x", "b x"},
        {"[bold red]a[/bold red]", "\x1b[1;31ma" + R, "a"},
        {"[BOLD]a[/bold]", B + "a" + R, "a"},
        {"[bold]a[red]b[/]c[/bold]", B + "a" + R + "\x1b[1;31mb" + R + B + "c" + R, "abc"},
        // Closing an outer tag keeps the inner one.
        {"[bold]a[red]b[/bold]c", B + "a" + R + "\x1b[1;31mb" + R + "\x1b[31mc" + R, "abc"},
        // A tag left open styles to the end.
        {"[italic]tail", "\x1b[3mtail" + R, "tail"},
        {"[dim]d[/dim][underline]u[/underline][green]g[/green]",
         "\x1b[2md" + R + "\x1b[4mu" + R + "\x1b[32mg" + R, "dug"},
        {"[link=https://e.x/a]t[/link]", "\x1b]8;;https://e.x/a\x1b\\t\x1b]8;;\x1b\\", "t"},
        // Unknown and unbalanced tags print literally.
        {"[x] [foo bar] [1]", "[x] [foo bar] [1]", "[x] [foo bar] [1]"},
        {"a[/bold]b[/]c", "a[/bold]b[/]c", "a[/bold]b[/]c"},
        {"[] [link=] [bold", "[] [link=] [bold", "[] [link=] [bold"},
        {"[[bold]x]", "[" + B + "x]" + R, "[x]"},
        // Escapes.
        {"\\[bold]x", "[bold]x", "[bold]x"},
        {"\\\\[bold]x[/bold]", "\\" + B + "x" + R, "\\x"},
        {"C:\\dir\\file", "C:\\dir\\file", "C:\\dir\\file"},
        {"a\\\\b \\\\\\[x]", "a\\b \\[x]", "a\\b \\[x]"},
    };
    for (const auto& c : cases) {
        auto t = styled();
        t.console.print(c.markup);
        EXPECT_EQ(t.text, c.terminal) << c.markup;
        auto p = lean();
        p.console.print(c.markup);
        EXPECT_EQ(p.text, c.piped) << c.markup;
        // strip_markup has to agree with piped printing on every row, including the escapes and
        // the tags that stay literal, so both are held to the same column.
        EXPECT_EQ(strip_markup(c.markup), c.piped) << c.markup;
    }
}

TEST(ConsoleMarkup, EscapedOutsideTextPrintsExactlyAsGiven) {
    // Text ending in a backslash is the hard case: when "a\" is placed before "[/bold]", its
    // backslash must not turn the closing tag into literal text. Others look like tags, close a
    // tag that the surrounding text opened, or already contain an escape.
    const std::vector<std::string> hostile = {
        "[bold]", "[/]",      "a\\",        "\\[x]",    "C:\\dir\\[1]\\", "\\\\",
        "[[x]]",  "x[/bold]", "[link=x]y",  "\\",       "a\\\\[red]b",    "plain",
        "]][[",   "漢[字]",   "[bold red]", "back\\\\",
    };
    for (const auto& s : hostile) {
        auto alone = lean();
        alone.console.print(escape(s));
        EXPECT_EQ(alone.text, s) << s;
        // Joined into mark-up, it still prints literally and does not disturb the tags around.
        auto joined = styled();
        joined.console.print("[bold]" + escape(s) + "[/bold]!");
        EXPECT_EQ(joined.text, B + s + R + "!") << s;
        // The same trailing backslash must also come out once, not doubled, when an ordinary
        // character follows instead of a tag or the end of the text.
        auto before_text = lean();
        before_text.console.print(escape(s) + " tail");
        EXPECT_EQ(before_text.text, s + " tail") << s;
    }
}

TEST(ConsoleOutput, ControlCharactersAreDropped) {
    auto t = styled();
    // Only the control bytes go: the escape before "[31m" is dropped and the rest stays as text,
    // while the tab survives. The pair c2 9b is U+009B, a control character in two bytes. The
    // literal is split because a hex escape takes in every hex digit after it, so "\x07c" would be
    // read as one longer escape.
    t.console.println_plain("a\x1b[31mb\x07"
                            "c\rd\te\x7f\xc2\x9b"
                            "f");
    t.console.println("[bold]x\x1b]0;title\x07[/bold]");
    // An escape followed by a backslash ends the link sequence, so one inside the target would end
    // it early and spill the rest onto the screen. With the escape dropped, only the harmless "\q"
    // is left in the target.
    t.console.println("[link=https://e.x/\x07\x1b\\q]y[/link]");
    // A byte that is not valid UTF-8 is replaced by U+FFFD rather than dropped.
    t.console.println_plain("bad \xff byte");
    EXPECT_EQ(t.text, "a[31mbcd\tef\n" + B + "x]0;title" + R + "\n" +
                          "\x1b]8;;https://e.x/\\q\x1b\\y\x1b]8;;\x1b\\\n" +
                          "bad \xef\xbf\xbd byte\n");
}

TEST(ConsoleOutput, NoColorKeepsTheLayoutWithoutStyles) {
    // The third option turns styles off while the console still counts as a terminal, so
    // is_terminal() and styled() give different answers here.
    Capture plain(Options(true, 30, true));
    auto colour = styled(30);
    for (Capture* c : {&plain, &colour}) {
        c->console.rule("[bold]T[/bold]", RuleOptions(Justify::Center, "dim"));
        c->console.panel("[red]body[/red]", PanelOptions("x"));
    }
    EXPECT_TRUE(plain.console.is_terminal());
    EXPECT_FALSE(plain.console.styled());
    EXPECT_EQ(plain.text.find('\x1b'), std::string::npos);
    EXPECT_NE(colour.text.find('\x1b'), std::string::npos);
    auto stripped = colour.text;
    // Removes everything from an escape to the next 'm', which fits colour and style sequences
    // only. The input above must therefore contain no link, whose sequences do not end that way.
    for (std::size_t p; (p = stripped.find('\x1b')) != std::string::npos;)
        stripped.erase(p, stripped.find('m', p) - p + 1);
    EXPECT_EQ(stripped, plain.text);

    // The variable is unset before styled() is asked, so the test also requires the constructor to
    // read NO_COLOR and keep the answer.
    setenv("NO_COLOR", "1", 1);
    std::string sink;
    Console from_env(sink, Options(true));
    unsetenv("NO_COLOR");
    EXPECT_FALSE(from_env.styled());
}

TEST(ConsoleOutput, WidthComesFromOptionsThenColumnsThenEighty) {
    std::string sink;
    setenv("COLUMNS", "57", 1);
    EXPECT_EQ(Console(sink).width(), 57);
    // COLUMNS is still 57 here, so 33 shows that an explicit width wins. An empty first option
    // leaves the terminal question to detection.
    EXPECT_EQ(Console(sink, Options(std::nullopt, 33)).width(), 33);
    // A value that is not a number counts as if the variable were unset and gives 80.
    setenv("COLUMNS", "wide", 1);
    EXPECT_EQ(Console(sink).width(), 80);
    unsetenv("COLUMNS");
    EXPECT_EQ(Console(sink).width(), 80);
}

TEST(ConsoleOutput, RealTerminalIsDetectedWithItsWidthAndAPipeIsNot) {
    // Each console reports on its own stream, and the bold tag shows whether styles were applied
    // as well. The two runs swap which stream is the terminal, so a console that looked at the
    // wrong descriptor would fail one of them.
    auto probe = [] {
        Console out(Stream::Stdout);
        Console err(Stream::Stderr);
        out.println("[bold]" + std::to_string(out.is_terminal()) + " " +
                    std::to_string(out.width()) + "[/bold]");
        err.println("[bold]" + std::to_string(err.is_terminal()) + "[/bold]");
    };
    const auto tty =
        testkit::run_in_child({testkit::Sink::Terminal, testkit::Sink::Pipe, 33}, probe);
    EXPECT_EQ(tty.out, B + "1 33" + R + "\n");
    EXPECT_EQ(tty.err, "0\n");
    const auto piped = testkit::run_in_child({testkit::Sink::Pipe, testkit::Sink::Terminal}, probe);
    EXPECT_EQ(piped.out, "0 80\n");
    EXPECT_EQ(piped.err, B + "1" + R + "\n");
}

TEST(ConsoleWidth, CountsTerminalCells) {
    EXPECT_EQ(cell_width("abc"), 3);
    EXPECT_EQ(cell_width("漢字"), 4);
    // A combining accent adds no cell to the letter it sits on.
    EXPECT_EQ(cell_width("e\u0301"), 1);
    EXPECT_EQ(cell_width("✓✘⚠⋮"), 4);
    EXPECT_EQ(cell_width("\U0001F600"), 2);
    // An invalid byte takes one cell, in line with the single U+FFFD printed in its place.
    EXPECT_EQ(cell_width("\xff"), 1);
}

TEST(ConsoleRule, SpansTheWidthWithTheTitlePlaced) {
    // In 30 cells " T " takes 3 and leaves 27, split 13 and 14, so the odd cell goes to the right.
    // A title at either edge has one space on its inner side only: 4 + 1 + 25 for "left". The last
    // title is 100 cells long and must be cut with an ellipsis to keep the line at 30.
    auto c = lean(30);
    c.console.rule();
    c.console.rule("T");
    c.console.rule("left", RuleOptions(Justify::Left));
    c.console.rule("right", RuleOptions(Justify::Right));
    c.console.rule("漢字 title");
    c.console.rule(repeat("long ", 20));
    const auto lines = lines_of(c.text);
    ASSERT_EQ(lines.size(), 6u);
    for (const auto& line : lines)
        EXPECT_EQ(cell_width(line), 30) << line;
    EXPECT_EQ(lines[0], repeat("─", 30));
    EXPECT_EQ(lines[1], repeat("─", 13) + " T " + repeat("─", 14));
    EXPECT_EQ(lines[2], "left " + repeat("─", 25));
    EXPECT_EQ(lines[3], repeat("─", 24) + " right");
    EXPECT_NE(lines[5].find("…"), std::string::npos);

    auto s = styled(20);
    s.console.rule("[bold]t[/bold]", RuleOptions(Justify::Left, "dim"));
    // The rule's style covers the line only; the title keeps its own, and the space between them
    // has none.
    EXPECT_EQ(s.text, B + "t" + R + " \x1b[2m" + repeat("─", 18) + R + "\n");
}

TEST(ConsolePanel, FramesWrappedContentAcrossTheWidth) {
    // Two borders and two padding cells leave 20 of the 24 for text. "one two three four" is 18
    // cells, and " five" would make 23, so it wraps there. On the top border " Title " leaves 15
    // of 22 cells, split 7 and 8.
    auto c = lean(24);
    c.console.panel("one two three four five six\nlast [x] 漢字", PanelOptions("Title"));
    const std::vector<std::string> expected = {
        "╭─────── Title ────────╮", "│ one two three four   │", "│ five six             │",
        "│ last [x] 漢字        │", "╰──────────────────────╯",
    };
    EXPECT_EQ(lines_of(c.text), expected);

    auto s = styled(8);
    s.console.panel("ab", PanelOptions("", "cyan"));
    // Only the frame is cyan. The text is padded to 4 cells, then comes the padding cell, which
    // makes the three spaces after "ab".
    EXPECT_EQ(lines_of(s.text)[1], "\x1b[36m│\x1b[0m ab   \x1b[36m│\x1b[0m");
}

TEST(ConsoleTable, NaturalWidthWhenItFits) {
    Table t;
    t.title = "Items";
    t.add_column(Column("Name"));
    t.add_column(Column("Qty", Justify::Right));
    t.add_column(Column("Note", Justify::Center));
    t.add_row({"apple", "3", "ok"});
    // A row may have fewer cells than there are columns; the missing ones are drawn blank.
    t.add_row({"漢字", "12"});
    auto c = lean(60);
    c.console.table(t);
    // The table is 22 cells wide although 60 are available. The title is centred over the table,
    // not the console: (22 - 5) / 2 gives 8 spaces, with none added after it.
    const std::vector<std::string> expected = {
        "        Items",          "┏━━━━━━━┳━━━━━┳━━━━━━┓", "┃ Name  ┃ Qty ┃ Note ┃",
        "┡━━━━━━━╇━━━━━╇━━━━━━┩", "│ apple │   3 │  ok  │", "│ 漢字  │  12 │      │",
        "└───────┴─────┴──────┘",
    };
    EXPECT_EQ(lines_of(c.text), expected);

    auto s = styled(60);
    Table styled_table;
    styled_table.add_column(Column("H", Justify::Left, "dim"));
    styled_table.add_row({"[red]r[/red]"});
    s.console.table(styled_table);
    // The header is bold without the column's dim, while in the body dim is merged with the cell's
    // own red into 2;31.
    EXPECT_EQ(lines_of(s.text)[1], "┃ " + B + "H" + R + " ┃");
    EXPECT_EQ(lines_of(s.text)[3], "│ \x1b[2;31mr" + R + " │");
}

TEST(ConsoleTable, NarrowsToTheConsoleByWrappingAndTruncating) {
    // Of 30 cells, 3 go to borders and 4 to padding, leaving 23 for text: 12 for id and 11 for
    // description, the length of its longest word. The id has 26 letters and may not wrap, so it
    // is cut to 11 letters and an ellipsis. The description takes five lines, which with the two
    // borders makes 7.
    Table t;
    t.add_column(Column("id", Justify::Left, "", true));
    t.add_column(Column("description"));
    t.add_row({"abcdefghijklmnopqrstuvwxyz", "a long description that must wrap over lines"});
    t.show_header = false;
    auto c = lean(30);
    c.console.table(t);
    const auto lines = lines_of(c.text);
    for (const auto& line : lines)
        EXPECT_EQ(cell_width(line), 30) << line;
    EXPECT_EQ(lines.front(), "┌" + repeat("─", 14) + "┬" + repeat("─", 13) + "┐");
    EXPECT_EQ(lines[1], "│ abcdefghijk… │ a long      │");
    EXPECT_EQ(lines[2], "│              │ description │");
    EXPECT_EQ(lines.size(), 7u);

    // Wrappable columns give way first; a no_wrap column keeps its width while it can.
    Table u;
    u.add_column(Column("key", Justify::Left, "", true));
    u.add_column(Column("text"));
    u.add_row({"k-123", "words words words words words words"});
    // 25 cells leave 18 for text. The key keeps its 5 and the text column gets 13, enough for
    // "words words" (11) but not for a third word.
    auto d = lean(25);
    d.console.table(u);
    EXPECT_EQ(lines_of(d.text)[3], "│ k-123 │ words words   │");
}

TEST(ConsoleTree, DrawsGuideLines) {
    Tree root("root");
    // add returns the new child, so further calls on it go one level down. The branch under a is
    // finished before root gets another child, so nothing here relies on the reference outliving
    // that.
    Tree& a = root.add("a");
    a.add("a1");
    a.add("a2\nmore");
    root.add("[bold]b[/bold]").add("b1");
    auto c = lean();
    c.console.tree(root);
    // The second line of a2 sits under a blank guide because a2 is the last child, while the bar
    // of a goes on because b still follows.
    EXPECT_EQ(c.text, "root\n"
                      "├── a\n"
                      "│   ├── a1\n"
                      "│   └── a2\n"
                      "│       more\n"
                      "└── b\n"
                      "    └── b1\n");
}

TEST(ConsoleMarkdown, RendersBlocksReflowedToTheWidth) {
    const std::string doc = "# Title\n\n"
                            "A paragraph with *em*, **strong**, `code` and [a link](https://x.y)\n"
                            "that ends [bold]x[/bold].\n\n"
                            "- one\n- two\n  - nested\n\n"
                            "3. three\n4. four\n\n"
                            "> quoted words here\n\n"
                            "```\nverbatim   line that is longer than the width of thirty\n```\n\n"
                            "---\n"
                            "Tom &amp; Jerry <https://a.b> <me@a.b>\n";
    Capture c(Options(true, 30, true)); // a terminal without colours
    c.console.markdown(doc);
    // Paragraphs wrap at 30 cells, but the code block is indented and keeps its length and
    // spacing. Numbering starts from the 3 in the source, console tags in the document stay
    // literal, and a link's address follows its text in brackets because there is no styling.
    const std::vector<std::string> expected = {
        "Title",
        "",
        "A paragraph with em, strong,",
        "code and a link (https://x.y)",
        "that ends [bold]x[/bold].",
        "",
        "• one",
        "• two",
        "  • nested",
        "",
        "3. three",
        "4. four",
        "",
        "▌ quoted words here",
        "",
        "    verbatim   line that is longer than the width of thirty",
        "",
        repeat("─", 30),
        "",
        "Tom & Jerry https://a.b me@a.b",
    };
    EXPECT_EQ(lines_of(c.text), expected);

    auto s = styled(40);
    s.console.markdown("*e* **s** `c`");
    EXPECT_EQ(s.text, "\x1b[3me" + R + " " + B + "s" + R + " \x1b[1;36mc" + R + "\n");
}

TEST(ConsoleMarkdown, PipedParagraphsAreNotBrokenAtTheWidth) {
    // The address is 84 cells long on a console of 20. When piped, soft breaks become spaces and
    // only the two trailing spaces after "joined." start a new line; the rule is still drawn at
    // 20.
    const std::string url = "https://example.com/" + repeat("segment/", 8);
    const std::string doc = "# A heading longer than the twenty cells\n\nSee " + url +
                            " for\nmore, soft\nbreaks joined.  \nHard break kept.\n\n"
                            "- an item whose text runs past the width\n\n"
                            "> a quote whose text runs past the width\n\n"
                            "---\n";
    auto c = lean(20);
    c.console.markdown(doc);
    const std::vector<std::string> expected = {
        "A heading longer than the twenty cells",
        "",
        "See " + url + " for more, soft breaks joined.",
        "Hard break kept.",
        "",
        "• an item whose text runs past the width",
        "",
        "▌ a quote whose text runs past the width",
        "",
        repeat("─", 20),
    };
    EXPECT_EQ(lines_of(c.text), expected);
}

TEST(ConsoleMarkdown, TablesAreDrawnAndStruckTextIsStyled) {
    const std::string doc = "| Name | Qty | Note |\n"
                            "|:-----|----:|:----:|\n"
                            "| apple | 3 | a note that is too long to fit |\n"
                            "| [pear](https://p.q) | 12 |\n";
    auto c = lean(36);
    c.console.markdown(doc);
    const std::vector<std::string> expected = {
        "┏━━━━━━━━━━━━━━━┳━━━━━┳━━━━━━━━━━━━┓", "┃ Name          ┃ Qty ┃    Note    ┃",
        "┡━━━━━━━━━━━━━━━╇━━━━━╇━━━━━━━━━━━━┩", "│ apple         │   3 │   a note   │",
        "│               │     │  that is   │", "│               │     │  too long  │",
        "│               │     │   to fit   │", "│ pear          │  12 │            │",
        "│ (https://p.q) │     │            │", "└───────────────┴─────┴────────────┘",
    };
    EXPECT_EQ(lines_of(c.text), expected);

    auto s = styled(40);
    s.console.markdown("~~old~~ new");
    EXPECT_EQ(s.text, "\x1b[9mold" + R + " new\n");
}

// The document is read within its bounds: each text ends right before an unreadable page, so a
// parser that looks one byte past the end (a link target left open at the very end did) crashes
// here instead of reading whatever memory follows.
TEST(ConsoleMarkdown, ReadsNothingPastTheEndOfTheText) {
    const long page = sysconf(_SC_PAGESIZE);
    void* mapped =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* const guard = static_cast<char*>(mapped) + page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    // Nearly every text stops inside an unfinished construct, where a parser is tempted to look
    // for the closing character. Such text is shown literally, and the open code block shows its
    // content.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[a](b", "[a](b"},
        {"| a |\n|---|\n| [a](b", "[a](b"},
        {"x ![img](y.p", "x ![img](y.p"},
        {"[a]: <b", "[a]: <b"},
        {"`code", "`code"},
        {"<http://a.b", "<http://a.b"},
        {"&amp", "&amp"},
        {"~~old", "~~old"},
        {"```\nopen", "open"},
    };
    for (const auto& [doc, shown] : cases) {
        // Puts the last byte directly before the guard page. No terminating zero is copied, so
        // code that ignores the view's length and looks for one faults as well.
        char* const start = guard - doc.size();
        std::copy(doc.begin(), doc.end(), start);
        auto c = lean(40);
        c.console.markdown(std::string_view(start, doc.size()));
        EXPECT_NE(c.text.find(shown), std::string::npos) << doc << " gave " << c.text;
    }
    munmap(mapped, 2 * page);
}

// Each write on a packet socket arrives as one message, so a child can see how its console
// cut the output: it prints through a held console and reports each write's size and ending.
std::string held_writes(bool terminal) {
    const auto child = testkit::run_in_child({}, [terminal] {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0 || dup2(pair[0], STDOUT_FILENO) < 0)
            std::_Exit(2);
        // Leaves standard output as the only descriptor for this end. With another one open, the
        // reader would never see the end and join() would hang.
        close(pair[0]);
        std::vector<std::string> writes;
        // Reads while the console prints, since the socket holds a limited amount and a write
        // would otherwise block for good. The vector belongs to this thread until join().
        std::thread reader([&] {
            // recv discards the part of a message that does not fit, so the buffer is larger than
            // the whole output.
            std::vector<char> buf(1 << 20);
            ssize_t n = 0;
            while ((n = recv(pair[1], buf.data(), buf.size(), 0)) > 0)
                writes.emplace_back(buf.data(), static_cast<std::size_t>(n));
        });
        {
            // This scope ends before the descriptor is closed, so the batches and the console are
            // destroyed, and anything still held is written, while standard output is open.
            Console out(Stream::Stdout, Options(terminal, 80, true));
            Batch batch(out);
            Batch nested(out);
            for (int i = 0; i < 20000; ++i)
                out.println("[bold]line[/bold] \\[" + std::to_string(i) + "]");
            out.print("no line end");
        }
        close(STDOUT_FILENO);
        reader.join();
        std::string all;
        bool whole = true;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            all += writes[i];
            whole = whole && (i + 1 == writes.size() || writes[i].back() == '\n');
        }
        std::string expected;
        for (int i = 0; i < 20000; ++i)
            expected += "line [" + std::to_string(i) + "]\n";
        expected += "no line end";
        // Goes to standard error because standard output is closed by now. The callers parse
        // exactly this format.
        std::fprintf(stderr, "%zu %d %d", writes.size(), whole ? 1 : 0, all == expected ? 1 : 0);
    });
    return child.err;
}

TEST(ConsoleBatch, HeldOutputGoesOutInLargePiecesOfWholeLines) {
    // About 300 KB: a handful of writes, each ending at a line end but the last.
    const std::string piped = held_writes(false);
    unsigned writes = 0, whole = 0, same = 0;
    // If the child failed before reporting, the text does not parse, and the test stops here
    // instead of checking zeros.
    ASSERT_EQ(std::sscanf(piped.c_str(), "%u %u %u", &writes, &whole, &same), 3) << piped;
    EXPECT_GE(writes, 2u);
    EXPECT_LE(writes, 8u);
    EXPECT_EQ(whole, 1u);
    EXPECT_EQ(same, 1u);
    // At a terminal every line is written when it is printed.
    const std::string tty = held_writes(true);
    ASSERT_EQ(std::sscanf(tty.c_str(), "%u %u %u", &writes, &whole, &same), 3) << tty;
    // 20000 lines plus the final print without a newline, one write each, even though the same
    // batches are in place.
    EXPECT_EQ(writes, 20001u);
    EXPECT_EQ(same, 1u);
}

} // namespace
} // namespace korvid::console
