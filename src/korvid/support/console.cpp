// The console object: where output goes, whether it is a terminal, how wide it is.

#include "korvid/support/console.hpp"

#include "korvid/support/console_text.hpp"

#include <charconv>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

namespace korvid::console {
namespace {

// Each print call builds its whole output as one string, with the detail functions doing the
// parsing and layout, and passes it to write, which appends it to the caller's string or sends it
// to the C stream and flushes. The constructors settle the destination, the terminal state and the
// colour choice once. The width is instead worked out again for each call that needs it.
constexpr int DEFAULT_WIDTH = 80;

bool no_color_env() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && *value != '\0';
}

// Gives a value only when all of COLUMNS is a positive int: "120" gives 120, while "120x", "-5",
// "0", an empty value and a number too large for int give nothing.
std::optional<int> columns_env() {
    const char* value = std::getenv("COLUMNS");
    if (value == nullptr)
        return std::nullopt;
    const std::string_view text(value);
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size() || n <= 0)
        return std::nullopt;
    return n;
}

// Every line gets a line end, the last included, so the next print starts on a fresh line.
std::string render_lines(const std::vector<detail::Text>& lines, bool styled) {
    std::string out;
    for (const auto& line : lines) {
        detail::render(line, styled, out);
        out += '\n';
    }
    return out;
}

} // namespace

Tree& Tree::add(std::string child_label) {
    children.emplace_back(std::move(child_label));
    return children.back();
}

Console::Console(Stream stream, Options options)
    : file_(stream == Stream::Stderr ? stderr : stdout),
      fd_(stream == Stream::Stderr ? STDERR_FILENO : STDOUT_FILENO), fixed_width_(options.width) {
    terminal_ = options.force_terminal.value_or(isatty(fd_) == 1);
    no_color_ = options.no_color.value_or(no_color_env());
}

// Only the string's address is kept, so the string must outlive the console.
Console::Console(std::string& sink, Options options) : sink_(&sink), fixed_width_(options.width) {
    terminal_ = options.force_terminal.value_or(false);
    no_color_ = options.no_color.value_or(no_color_env());
}

int Console::width() const noexcept {
    if (fixed_width_ && *fixed_width_ > 0)
        return *fixed_width_;
    winsize size{};
    // A terminal whose size was never set reports 0 columns; that falls through to COLUMNS and
    // then to 80.
    if (fd_ >= 0 && ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return columns_env().value_or(DEFAULT_WIDTH);
}

void Console::write(std::string_view bytes) {
    if (sink_ != nullptr) {
        sink_->append(bytes);
        return;
    }
    // One write per print keeps lines whole when several processes share the stream.
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    // A piped stdout is normally buffered in full, so without the flush its text would appear late
    // and out of order with stderr.
    std::fflush(file_);
}

void Console::print(std::string_view markup) {
    std::string out;
    detail::render(detail::parse_markup(markup), styled(), out);
    write(out);
}

void Console::println(std::string_view markup) {
    std::string out;
    detail::render(detail::parse_markup(markup), styled(), out);
    out += '\n';
    write(out);
}

void Console::print_plain(std::string_view text) {
    std::string out;
    // One unstyled span, built without parse_markup, is what keeps "[red]" as five printed
    // characters.
    detail::render({{std::string(text), {}}}, styled(), out);
    write(out);
}

void Console::println_plain(std::string_view text) {
    // The line end is joined before printing so that text and line end leave in the same write.
    print_plain(std::string(text) + "\n");
}

void Console::rule(std::string_view title, const RuleOptions& options) {
    write(render_lines({detail::render_rule(title, options, width())}, styled()));
}

void Console::panel(std::string_view content, const PanelOptions& options) {
    write(render_lines(detail::render_panel(content, options, width()), styled()));
}

void Console::table(const Table& table) {
    write(render_lines(detail::render_table(table, width()), styled()));
}

void Console::tree(const Tree& tree) {
    // No width is passed, so unlike a panel or table the tree is not fitted to the console.
    write(render_lines(detail::render_tree(tree), styled()));
}

void Console::markdown(std::string_view content) {
    // Piped output goes to programs and agents: a paragraph stays one line, so that a long
    // URL or path in it is never cut in two. A person at a terminal gets it reflowed.
    write(render_lines(detail::render_markdown(content, width(), terminal_), styled()));
}

} // namespace korvid::console
