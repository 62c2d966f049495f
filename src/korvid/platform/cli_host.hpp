#pragma once
// The command-line host's shared pieces: the help formatter every group uses, the errors
// commands raise to end with a status, and the dispatcher that maps outcomes to exit codes
// (0 done, 1 error line, 2 usage error, 130 interrupt: interrupt::Interrupted).

#include "korvid/support/errors.hpp"

#include "korvid/platform/cli_fwd.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::cli_host {

// The outcomes a command raises live beside the other errors, so that modules below the host
// can raise them without the command-line library; the host's names stay valid.
using korvid::CommandError;
using korvid::Exit;
using korvid::UsageError;

// The usage line of a command ("Usage: korvid rules add [OPTIONS] NAME").
[[nodiscard]] std::string usage_line(const CLI::App& app);

// Installs the formatter and the house conventions on a command and its future children.
void configure(CLI::App& app);

// One command module's entry: adds its group to the root and does nothing else.
using Registrar = void (*)(CLI::App& root);

// A command group as the program lists it: the word that calls it and the registrar that adds
// it under that word.
struct CommandGroup {
    std::string_view word;
    Registrar add;
};

// The program: builds the root command, adds the command groups the command line needs, then
// parses and dispatches; returns the process exit status. Building every group's commands and
// options costs more than most hook calls do, so a command line whose first word names a group
// gets the groups up to that one only, in the given order; help, a word no group has and no
// word at all get every group; the version alone gets none. What the user sees is the same.
[[nodiscard]] int run_program(std::span<const CommandGroup> groups, int argc,
                              const char* const* argv);

// Runs `body` as the command the whole command line names, without building the parser: for
// the one call made on every agent tool call, whose command line the caller has recognised
// word for word. While it runs, root_app() gives the whole tree, as under run_program.
[[nodiscard]] int run_direct(std::span<const CommandGroup> groups, int argc,
                             const char* const* argv, const std::function<int()>& body);

// Whether the command line asks for the version and nothing else (`korvid --version`).
[[nodiscard]] bool version_alone(int argc, const char* const* argv);

// Parses and dispatches; returns the process exit status.
[[nodiscard]] int run(CLI::App& app, int argc, const char* const* argv);

// The whole command tree while run() dispatches (for code that walks it): under run_program,
// every group, built apart on first call when the running root holds only some; nullptr
// outside a dispatch.
[[nodiscard]] const CLI::App* root_app();

// The words of the command line while run() dispatches (empty outside it), for the rare
// option whose meaning depends on how it was written (a bare option against an explicit
// empty value), which the parsed results cannot tell apart.
[[nodiscard]] const std::vector<std::string>& command_words() noexcept;

// Text width for help: the terminal's, else $COLUMNS, else 80; kept between 40 and 100.
[[nodiscard]] std::size_t help_width();

namespace detail {
// What run_program reads of the arguments (argv[0] is the program) to choose the groups: the
// first command word (empty when there is none: the root takes flags only), and whether the
// line asks for the version and not for help.
struct GroupChoice {
    std::string word;
    bool version_only = false;
};
[[nodiscard]] GroupChoice choose_groups(int argc, const char* const* argv);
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

} // namespace korvid::cli_host
