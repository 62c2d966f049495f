#pragma once
// The questions korvid asks a person: yes or no with a default, a line of text with a default
// (hidden as it is typed, for keys), and a choice among answers that are not listed, asked
// again until one of them is given. The question is mark-up, printed on standard output; the
// answer is read from standard input one line at a time, so a piped answer is read as
// typed and nothing after its line is consumed.
//
// The terminal is restored on every way out (an answer, the end of input, Ctrl+C, an error).
// Ctrl+C at a prompt raises interrupt::Interrupted (status 130). The end of input is no
// answer: each function then returns nothing, and the caller decides (a "no", or an error line).

#include "korvid/support/console/console.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::prompt {

// "question [y/n] (y): " — "y"/"yes" or "n"/"no" in any case, Enter for the default; anything
// else is asked again.
[[nodiscard]] std::optional<bool> confirm(std::string_view question, bool default_answer);

struct TextOptions {
    std::string default_answer; // taken for an empty line; shown unless hidden or empty
    bool hide_input = false;    // the typed text is not echoed
};

// "question (default): " — the line as typed (without its line break), or the default for
// an empty one.
[[nodiscard]] std::optional<std::string> ask(std::string_view question,
                                             const TextOptions& options = {});

// "question: " — asked again until the answer is one of `choices`, which are not shown; an
// empty line takes `default_answer` when there is one.
[[nodiscard]] std::optional<std::string>
choose(std::string_view question, const std::vector<std::string>& choices,
       const std::optional<std::string>& default_answer = std::nullopt);

namespace detail {

// Where a prompt reads and writes: the functions above use standard input and output.
struct Io {
    int in;
    console::Console& out;
};

[[nodiscard]] std::optional<bool> confirm(const Io& io, std::string_view question,
                                          bool default_answer);
[[nodiscard]] std::optional<std::string> ask(const Io& io, std::string_view question,
                                             const TextOptions& options);
[[nodiscard]] std::optional<std::string> choose(const Io& io, std::string_view question,
                                                const std::vector<std::string>& choices,
                                                const std::optional<std::string>& default_answer);

} // namespace detail

} // namespace korvid::prompt
