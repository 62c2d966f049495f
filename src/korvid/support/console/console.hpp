#pragma once
// The terminal styling layer every human-readable line goes through: inline mark-up, rules,
// panels, tables, trees and Markdown, styled with ANSI sequences at a terminal and plain
// when the output is piped.
//
// Mark-up: "[bold]", "[dim]", "[italic]", "[underline]", "[strike]", "[reverse]", colour names
// ("[red]", "[green]", "[yellow]", "[blue]", "[magenta]", "[cyan]", "[white]", "[black]",
// their "bright_" forms, "purple"), several words in one tag ("[bold red]") and
// "[link=URL]". "[/bold]" closes the most recent tag with the same text ("[/link]" closes a
// link), "[/]" the most recent tag of any kind; a tag left open styles to the end of the
// text. An unknown tag or a closing tag with nothing to close prints literally; mark-up
// never throws. A backslash makes the next "[" or backslash literal ("\[", "\\").
//
// Text from outside (file names, server responses, agents' stores) must go through
// escape() before it is joined into mark-up. Control characters (except line feed and tab)
// are dropped from everything written, so outside text cannot drive the terminal.
//
// Widths count terminal cells of code points: East Asian wide characters count two and
// combining marks none.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::console {

enum class Justify { Left, Center, Right };

// Where a console writes.
enum class Stream { Stdout, Stderr };

// The option records have constructors so that callers may give a leading subset of the fields
// ({true, 60}) without tripping -Wmissing-field-initializers.
struct Options {
    Options(std::optional<bool> force_terminal_ = {}, std::optional<int> width_ = {},
            std::optional<bool> no_color_ = {})
        : force_terminal(force_terminal_), width(width_), no_color(no_color_) {}

    // Treats the output as a terminal (true) or not (false) whatever isatty says.
    std::optional<bool> force_terminal;
    // A fixed width in cells; otherwise the terminal's, else $COLUMNS, else 80.
    std::optional<int> width;
    // Styles off (layout unchanged); when absent, on exactly when NO_COLOR is set non-empty.
    std::optional<bool> no_color;
};

struct RuleOptions {
    RuleOptions(Justify align_ = Justify::Center, std::string style_ = {})
        : align(align_), style(std::move(style_)) {}

    Justify align = Justify::Center;
    std::string style; // style words for the line, e.g. "dim"
};

struct PanelOptions {
    PanelOptions(std::string title_ = {}, std::string border_style_ = {})
        : title(std::move(title_)), border_style(std::move(border_style_)) {}

    std::string title;        // mark-up; empty for none
    std::string border_style; // style words for the frame, e.g. "cyan"
};

struct Column {
    Column(std::string header_ = {}, Justify justify_ = Justify::Left, std::string style_ = {},
           bool no_wrap_ = false)
        : header(std::move(header_)), justify(justify_), no_wrap(no_wrap_),
          style(std::move(style_)) {}

    std::string header; // mark-up
    Justify justify = Justify::Left;
    bool no_wrap = false; // truncated with "…" instead of wrapped when space runs short
    std::string style;    // style words under every cell's own mark-up
};

// A table as wide as its content, narrowed to the console width by wrapping cells (and
// truncating no_wrap cells) when it does not fit.
struct Table {
    std::vector<Column> columns;
    std::vector<std::vector<std::string>> rows; // mark-up cells; missing cells are empty
    std::string title;                          // mark-up, centred above; empty for none
    bool show_header = true;
    std::string header_style = "bold";

    void add_column(Column column) { columns.push_back(std::move(column)); }
    void add_row(std::vector<std::string> cells) { rows.push_back(std::move(cells)); }
};

// A labelled node with children, drawn with guide lines.
struct Tree {
    explicit Tree(std::string label_ = {}) : label(std::move(label_)) {}

    std::string label; // mark-up
    std::vector<Tree> children;

    // Adds a child and returns it (references to earlier children may move).
    Tree& add(std::string child_label);
};

class Console {
  public:
    explicit Console(Stream stream = Stream::Stdout, Options options = {});
    // Writes into a string (tests, captured output); not a terminal unless forced.
    explicit Console(std::string& sink, Options options = {});

    // The output is an interactive terminal (or forced to count as one).
    [[nodiscard]] bool is_terminal() const noexcept { return terminal_; }
    // ANSI styles are written: a terminal without NO_COLOR.
    [[nodiscard]] bool styled() const noexcept { return terminal_ && !no_color_; }
    // The width in cells (read afresh each time, so a resized terminal is followed).
    [[nodiscard]] int width() const noexcept;

    // Mark-up text as is (never broken at the width); println adds a line end.
    void print(std::string_view markup);
    void println(std::string_view markup = {});
    // Literal text: brackets print as they stand.
    void print_plain(std::string_view text);
    void println_plain(std::string_view text);

    // A horizontal line across the width, with an optional mark-up title.
    void rule(std::string_view title = {}, const RuleOptions& options = {});
    // A frame across the width around the mark-up content (wrapped to fit).
    void panel(std::string_view content, const PanelOptions& options = {});
    void table(const Table& table);
    void tree(const Tree& tree);
    // Markdown rendered for the terminal: at a terminal paragraphs are reflowed to the width;
    // piped, each paragraph stays on one line (printed text is not broken at the width).
    void markdown(std::string_view content);

    // While held (holds nest), a console that is not a terminal gathers what is printed and
    // writes it in large pieces of whole lines, so that long listings cost few writes; the last
    // release writes the rest. At a terminal, and into a string, output goes out as printed.
    void hold() noexcept { ++holds_; }
    void release() noexcept;

  private:
    void write(std::string_view bytes);
    // Straight to the descriptor, after anything the stream still buffers.
    void write_through(std::string_view bytes) noexcept;
    // Held output is gathered here (see hold()), and written out once there is enough.
    [[nodiscard]] bool gathering() const noexcept;
    void write_held_lines() noexcept;

    std::FILE* file_ = nullptr;
    std::string* sink_ = nullptr;
    int fd_ = -1;
    bool terminal_ = false;
    bool no_color_ = false;
    std::optional<int> fixed_width_;
    int holds_ = 0;
    std::string held_;
};

// Holds a console for a scope (see Console::hold).
class Batch {
  public:
    explicit Batch(Console& console) noexcept : console_(console) { console_.hold(); }
    ~Batch() { console_.release(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

  private:
    Console& console_;
};

// Makes outside text safe to join into mark-up: it then prints exactly as given.
[[nodiscard]] std::string escape(std::string_view text);

// The mark-up with its tags removed: the text a reader sees.
[[nodiscard]] std::string strip_markup(std::string_view markup);

// Terminal cells taken by text (tags are not removed; pass plain text).
[[nodiscard]] int cell_width(std::string_view text) noexcept;

} // namespace korvid::console
