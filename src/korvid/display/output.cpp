// The console helpers: the shared console and what every command prints through it.

#include "korvid/display/output.hpp"

#include "korvid/support/text/text.hpp"

#include <utility>

namespace korvid::output {
namespace {

// The name in box-drawing letters, three rows high.
constexpr std::string_view BANNER_ART = "[bold cyan]  ╻┏ ┏━┓┏━┓╻ ╻╻╺┳┓[/bold cyan]\n"
                                        "[bold cyan]  ┣┻┓┃ ┃┣┳┛┃┏┛┃ ┃┃[/bold cyan]\n"
                                        "[bold cyan]  ╹ ╹┗━┛╹┗╸┗┛ ╹╺┻┛[/bold cyan]";

constexpr std::string_view TAGLINE = "what your agents built, and why";

// Prefix and message are joined before one println, so they form a single line. The message is not
// escaped here, so mark-up in it takes effect.
void status(std::string_view prefix, std::string_view message) {
    std::string line(prefix);
    line += message;
    console().println(line);
}

} // namespace

Console& console() {
    // Built on the first call and kept until the process ends. The reference stays valid across
    // exchange_console, which assigns into this same object instead of rebinding it.
    static Console shared(console::Stream::Stdout);
    return shared;
}

Console make_console(console::Stream stream) {
    return Console(stream);
}

void success(std::string_view message) {
    status("[green]✓[/green] ", message);
}
void error(std::string_view message) {
    status("[red]✘[/red] ", message);
}
void warning(std::string_view message) {
    status("[yellow]⚠[/yellow] ", message);
}
void info(std::string_view message) {
    status("[dim]⋮[/dim] ", message);
}

void panel(std::string_view content, std::optional<std::string_view> title) {
    // An absent title and an empty one reach the panel alike, as an empty string.
    console().panel(content, console::PanelOptions(std::string(title.value_or(""))));
}

void markdown(std::string_view content) {
    console().markdown(content);
}

bool is_decorated() {
    return is_decorated(console());
}
bool is_decorated(const Console& target) {
    return target.is_terminal();
}

void command_header(std::string_view command) {
    command_header(command, console());
}

void command_header(std::string_view command, Console& target) {
    // Leaves before anything is printed, so lean output does not get even the empty line below.
    if (!is_decorated(target))
        return;
    // The spaces inside the tags keep the text off the rule's line: "rules show" gives " ✧ korvid
    // rules show ".
    std::string title = "[bold] ";
    title += SPARKLE;
    title += " korvid ";
    title += command;
    title += " [/bold]";
    target.rule(title, console::RuleOptions(console::Justify::Left, "dim"));
    target.println();
}

void bridge_banner() {
    bridge_banner(console());
}

void bridge_banner(Console& target) {
    target.println();
    target.println(BANNER_ART);
    target.println();
    std::string line = "  [bold]korvid[/bold] [dim]";
    line += SPARKLE;
    line += ' ';
    line += TAGLINE;
    line += "[/dim]";
    target.println(line);
    target.println();
}

void section_display(std::string_view title, std::string_view content, std::string_view color,
                     bool is_markdown, bool markup) {
    (void)color;
    Console& target = console();
    // Asked once, so the empty lines before and after the body are either both printed or both
    // left out.
    const bool decorated = is_decorated(target);
    if (decorated) {
        target.println();
        command_header(text::lower(title), target);
    }
    // is_markdown is tested first, so markup matters only when is_markdown is false.
    if (is_markdown)
        target.markdown(detail::strip_first_heading(content));
    else if (markup)
        target.println(content);
    else
        target.println_plain(content);
    if (decorated)
        target.println();
}

Console exchange_console(Console replacement) {
    // The old console is moved out to the caller, who must keep it to be able to put it back.
    return std::exchange(console(), std::move(replacement));
}

namespace detail {

std::string strip_first_heading(std::string_view content) {
    std::string_view rest = text::lstrip(content);
    // The space is part of the test, so "## Part" is kept. "\n# Title\n\nBody" becomes "Body".
    if (rest.starts_with("# ")) {
        const std::size_t eol = rest.find('\n');
        if (eol != std::string_view::npos) {
            const std::size_t after = rest.find_first_not_of('\n', eol);
            // When only line ends follow the heading, as in "# Title\n\n", nothing is found and
            // the whole text is dropped.
            rest.remove_prefix(after == std::string_view::npos ? rest.size() : after);
        }
    }
    return std::string(rest);
}

} // namespace detail

} // namespace korvid::output
