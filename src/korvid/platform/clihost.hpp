#pragma once
// The command-line host's shared pieces: the help formatter every group uses, the errors
// commands raise to end with a status, and the dispatcher that maps outcomes to exit codes
// (0 done, 1 error line, 2 usage error, 130 interrupt: interrupt::Interrupted).

#include "korvid/support/errors.hpp"

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace korvid::clihost {

// The outcomes a command raises live beside the other errors, so that modules below the host
// can raise them without the command-line library; the host's names stay valid.
using korvid::CommandError;
using korvid::Exit;
using korvid::UsageError;

// Prints help as people expect of this tool: a usage line; the description with ordinary
// paragraphs reflowed to the terminal width and verbatim blocks (a paragraph whose first
// line is "\b") kept as written; options with their help, choices and shown defaults; a
// group's commands by name with the first sentence of their help.
class HelpFormatter : public CLI::FormatterBase {
  public:
    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override;
};

// The usage line of a command ("Usage: korvid rules add [OPTIONS] NAME").
[[nodiscard]] std::string usage_line(const CLI::App& app);

// Installs the formatter and the house conventions on a command and its future children.
void configure(CLI::App& app);

// Parses and dispatches; returns the process exit status.
[[nodiscard]] int run(CLI::App& app, int argc, const char* const* argv);

// The root command group while run() dispatches (for code that walks the command tree);
// nullptr outside it.
[[nodiscard]] const CLI::App* root_app() noexcept;

// The words of the command line while run() dispatches (empty outside it), for the rare
// option whose meaning depends on how it was written (a bare option against an explicit
// empty value), which the parsed results cannot tell apart.
[[nodiscard]] const std::vector<std::string>& command_words() noexcept;

// Text width for help: the terminal's, else $COLUMNS, else 80; kept between 40 and 100.
[[nodiscard]] std::size_t help_width();

namespace detail {
// Reflows paragraphs to `width` with `indent`, keeping "\b" blocks verbatim.
[[nodiscard]] std::string reflow(std::string_view text, std::size_t width, std::size_t indent);
// The first sentence of a help text, for command listings.
[[nodiscard]] std::string first_sentence(std::string_view text);
// The arguments as the parser reads them: "--name=" with nothing after the "=" becomes
// "--name" and an empty value when an option of that name takes a value (the parser refuses
// the first spelling); nothing after "--" changes.
[[nodiscard]] std::vector<std::string> spell_empty_values(const CLI::App& app, int argc,
                                                          const char* const* argv);
} // namespace detail

} // namespace korvid::clihost
