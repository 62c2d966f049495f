/*
 * Prints a question and reads one line in answer, from a terminal or a pipe. The public functions
 * bind standard input and one shared console to their namesakes in detail, which compose the text
 * and call answer; that sets up interrupt catching and echo, prints, and lets read_line collect
 * the bytes. confirm and choose ask again until the answer fits, while ask takes any line. End of
 * input comes back as an absent value, an interrupt as a thrown Interrupted.
 */
#include "korvid/platform/prompt.hpp"

#include "korvid/support/interrupt.hpp"
#include "korvid/support/text/text.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvid::prompt {

namespace {

// Echo off for a hidden answer, the terminal's own settings back on every way out.
class EchoOff {
  public:
    EchoOff(int fd, bool hide) : fd_(fd) {
        // A piped input or a failed tcgetattr leaves active_ false, so the destructor never writes
        // back settings that were not saved.
        if (!hide || !::isatty(fd) || ::tcgetattr(fd, &saved_) != 0)
            return;
        termios quiet = saved_;
        // Only ECHO is cleared; the terminal's line editing keeps working while the answer is
        // hidden.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_)
            ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Line also covers a last line that input ended without a line feed; End means that nothing was
// read before the end, or that poll failed.
enum class Read { Line, End, Interrupted };

// One line, byte by byte, so that a piped answer leaves the rest of the input unread.
Read read_line(int in, int interrupt_fd, std::string& line) {
    line.clear();
    for (;;) {
        pollfd fds[2] = {{in, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
        // Without an interrupt descriptor the count of 1 keeps poll from looking at the second
        // entry. The timeout of -1 waits as long as it takes.
        const int ready = ::poll(fds, interrupt_fd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno != EINTR)
            return Read::End;
        // Looked at before the input, so when both are ready the interrupt wins and what was typed
        // so far is dropped.
        if (interrupt_fd >= 0 && (fds[1].revents & POLLIN))
            return Read::Interrupted;
        if (ready <= 0)
            continue;
        char c = 0;
        const ssize_t got = ::read(in, &c, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Input "yes" without a line feed is still the answer "yes"; input that ends at once is
        // End. A read error other than the two retried above is treated like the end of input.
        if (got <= 0)
            return line.empty() ? Read::End : Read::Line;
        if (c == '\n') {
            // An answer ending in "\r\n" loses both characters, so "y\r\n" reads as "y".
            if (line.ends_with('\r'))
                line.pop_back();
            return Read::Line;
        }
        line += c;
    }
}

std::optional<std::string> answer(const detail::Io& io, std::string_view shown, bool hide) {
    std::string line;
    Read result = Read::End;
    {
        // Both are in place before the question shows: an answer typed the moment it appears
        // is neither echoed nor lost to an interrupt that kills the process.
        const interrupt::SigintCatcher catcher;
        // Declared after the catcher and so destroyed before it: the terminal's settings are back
        // while an interrupt is still being caught.
        const EchoOff echo(io.in, hide);
        io.out.print(shown);
        result = read_line(io.in, catcher.fd(), line);
    }
    // The inner scope has closed, so echo is restored before this line end is printed and before
    // Interrupted is thrown.
    if (hide || result != Read::Line)
        io.out.println(); // the line end the hidden (or unfinished) answer did not show
    if (result == Read::Interrupted)
        throw interrupt::Interrupted{};
    if (result == Read::End)
        return std::nullopt;
    return line;
}

std::string with_default(std::string_view question, std::string_view shown_default) {
    std::string text(question);
    // The default is escaped so that brackets in it show as text instead of being read as style
    // tags. "Name" with the default "x" shows as "Name (x): ", and with an empty default as "Name:
    // ".
    if (!shown_default.empty())
        text += " [bold cyan](" + console::escape(shown_default) + ")[/bold cyan]";
    return text + ": ";
}

// Standard output, styled as the shared console is (prompts come before or between its lines,
// and both flush every print).
console::Console& standard_output() {
    // Built at the first prompt and kept for the later ones.
    static console::Console out(console::Stream::Stdout);
    return out;
}

} // namespace

namespace detail {

std::optional<bool> confirm(const Io& io, std::string_view question, bool default_answer) {
    // "Go on?" with a true default shows as "Go on? [y/n] (y): "; the empty question passed to
    // with_default adds just the default and the colon.
    const std::string shown = std::string(question) + " [bold magenta]" + console::escape("[y/n]") +
                              "[/bold magenta]" + with_default("", default_answer ? "y" : "n");
    for (;;) {
        const std::optional<std::string> line = answer(io, shown, false);
        // End of input has to leave the loop, or a closed input would be asked again without end.
        if (!line)
            return std::nullopt;
        // Case and surrounding blanks do not count: " YES " is accepted as "yes", and a line of
        // blanks takes the default.
        const std::string value = text::lower(text::strip(*line));
        if (value.empty())
            return default_answer;
        if (value == "y" || value == "yes")
            return true;
        if (value == "n" || value == "no")
            return false;
        io.out.println("[red]Please enter Y or N[/red]");
    }
}

std::optional<std::string> ask(const Io& io, std::string_view question,
                               const TextOptions& options) {
    const std::string shown =
        with_default(question, options.hide_input ? "" : options.default_answer);
    std::optional<std::string> line = answer(io, shown, options.hide_input);
    if (!line)
        return std::nullopt;
    // The line is not stripped, unlike in confirm and choose: an answer of blanks alone is
    // returned as typed and does not take the default.
    if (line->empty())
        return options.default_answer;
    return line;
}

std::optional<std::string> choose(const Io& io, std::string_view question,
                                  const std::vector<std::string>& choices,
                                  const std::optional<std::string>& default_answer) {
    const std::string shown = with_default(question, default_answer.value_or(""));
    for (;;) {
        std::optional<std::string> line = answer(io, shown, false);
        if (!line)
            return std::nullopt;
        std::string value(text::strip(*line));
        if (value.empty() && default_answer)
            value = *default_answer;
        // The default passes the same check as a typed answer, so one that is not among the
        // choices is refused and the question comes again. The match is exact, case included.
        if (std::find(choices.begin(), choices.end(), value) != choices.end())
            return value;
        io.out.println("[red]Please select one of the available options[/red]");
    }
}

} // namespace detail

std::optional<bool> confirm(std::string_view question, bool default_answer) {
    return detail::confirm({STDIN_FILENO, standard_output()}, question, default_answer);
}

std::optional<std::string> ask(std::string_view question, const TextOptions& options) {
    return detail::ask({STDIN_FILENO, standard_output()}, question, options);
}

std::optional<std::string> choose(std::string_view question,
                                  const std::vector<std::string>& choices,
                                  const std::optional<std::string>& default_answer) {
    return detail::choose({STDIN_FILENO, standard_output()}, question, choices, default_answer);
}

} // namespace korvid::prompt
