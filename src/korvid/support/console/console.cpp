// The console object: where output goes, whether it is a terminal, how wide it is.

#include "korvid/support/console/console.hpp"

#include "korvid/support/console/text.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

namespace korvid::console {
namespace {

// Rendered output takes one of three ways: into the caller's string, into held_ while a console
// that is neither a terminal nor a string is held, or to the C stream with a flush. Held text
// leaves in whole lines once 64 KiB has gathered, and the last release sends the remainder
// straight to the descriptor. Each hold needs its own release, which Batch ties to a scope.
constexpr int DEFAULT_WIDTH = 80;
// A held console writes once this much is gathered.
constexpr std::size_t HELD_CHUNK = std::size_t{64} * 1024;

bool no_color_env() {
    const char* value = std::getenv("NO_COLOR");
    return value != nullptr && *value != '\0';
}

// from_chars accepts neither a leading blank nor a plus sign, and text left over is refused: "100"
// gives 100, "+100" and "100 " give nothing.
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
    // Fixed for the console's life, this decides styling, whether held output is gathered and
    // whether Markdown paragraphs are reflowed.
    terminal_ = options.force_terminal.value_or(isatty(fd_) == 1);
    no_color_ = options.no_color.value_or(no_color_env());
}

// file_ stays null and fd_ stays -1 here, so write must test sink_ before touching the stream, and
// width skips the ioctl. The string must outlive the console.
Console::Console(std::string& sink, Options options) : sink_(&sink), fixed_width_(options.width) {
    terminal_ = options.force_terminal.value_or(false);
    no_color_ = options.no_color.value_or(no_color_env());
}

int Console::width() const noexcept {
    if (fixed_width_ && *fixed_width_ > 0)
        return *fixed_width_;
    winsize size{};
    if (fd_ >= 0 && ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return columns_env().value_or(DEFAULT_WIDTH);
}

void Console::write(std::string_view bytes) {
    if (sink_ != nullptr) {
        sink_->append(bytes);
        return;
    }
    if (gathering()) {
        held_.append(bytes);
        write_held_lines();
        return;
    }
    // One write per print keeps lines whole when several processes share the stream.
    (void)std::fwrite(bytes.data(), 1, bytes.size(), file_);
    (void)std::fflush(file_);
}

// println asks this before write can test sink_, so the sink test is needed here too: text
// gathered for a string console would be cleared by release without reaching the string.
bool Console::gathering() const noexcept {
    return holds_ > 0 && !terminal_ && sink_ == nullptr;
}

void Console::write_held_lines() noexcept {
    if (held_.size() < HELD_CHUNK)
        return;
    // Whole lines only: the rest waits for its line end or the release.
    const std::size_t end = held_.rfind('\n');
    // A line longer than the chunk keeps gathering until its line end arrives, so held_ can grow
    // past 64 KiB.
    if (end == std::string::npos)
        return;
    // With 70,000 bytes held and the last line end at index 69,989, 69,990 bytes go out and 10
    // stay.
    write_through(std::string_view(held_).substr(0, end + 1));
    held_.erase(0, end + 1);
}

void Console::write_through(std::string_view bytes) noexcept {
    (void)std::fflush(file_);
    // A pipe may accept only part of the bytes, so the accepted part is dropped and the rest
    // offered again.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Any error but an interrupted call ends the loop, and the bytes not yet written are given
        // up, since both callers then remove them from held_.
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Console::release() noexcept {
    // A release without a hold changes nothing. After two holds, the first release lowers the
    // count to 1 and returns; the second reaches 0 and writes, even if the text ends in the middle
    // of a line.
    if (holds_ == 0 || --holds_ > 0)
        return;
    if (!held_.empty() && sink_ == nullptr)
        write_through(held_);
    held_.clear();
}

void Console::print(std::string_view markup) {
    std::string out;
    detail::render_markup(markup, styled(), out);
    write(out);
}

void Console::println(std::string_view markup) {
    if (gathering()) {
        // Rendering straight into held_ spares a temporary string and a copy. The line end must be
        // added before write_held_lines looks for it, or this line would wait for a later call.
        detail::render_markup(markup, styled(), held_);
        held_ += '\n';
        write_held_lines();
        return;
    }
    std::string out;
    detail::render_markup(markup, styled(), out);
    out += '\n';
    write(out);
}

void Console::print_plain(std::string_view text) {
    std::string out;
    detail::render({{std::string(text), {}}}, styled(), out);
    write(out);
}

void Console::println_plain(std::string_view text) {
    print_plain(std::string(text) + "\n");
}

void Console::rule(std::string_view title, const RuleOptions& options) {
    // A rule is a single line, put in a list so that render_lines adds its line end.
    write(render_lines({detail::render_rule(title, options, width())}, styled()));
}

void Console::panel(std::string_view content, const PanelOptions& options) {
    write(render_lines(detail::render_panel(content, options, width()), styled()));
}

void Console::table(const Table& table) {
    write(render_lines(detail::render_table(table, width()), styled()));
}

void Console::tree(const Tree& tree) {
    write(render_lines(detail::render_tree(tree), styled()));
}

void Console::markdown(std::string_view content) {
    // Piped output goes to programs and agents: a paragraph stays one line, so that a long
    // URL or path in it is never cut in two. A person at a terminal gets it reflowed.
    write(render_lines(detail::render_markdown(content, width(), terminal_), styled()));
}

} // namespace korvid::console
