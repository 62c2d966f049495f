/*
 * Turns korvid's command line into an exit status and lays out its help and usage errors.
 * run_program looks for the first plain word in the arguments, adds command groups to a fresh root
 * until one answers to that word, and hands the root to run. The chosen command works inside run's
 * parse call, so whatever it throws lands in run's handlers, which pick the message and the
 * status. run and run_direct record in file-level state what is running, and local guards take
 * that back on the way out, also after an exception. root_app and command_words read this state,
 * and root_app builds the whole tree when the running one is partial or absent.
 */
#include "korvid/platform/cli_host.hpp"

#include "korvid/support/interrupt.hpp"

#include <CLI/CLI.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace korvid::cli_host {

// Prints help as people expect of this tool: a usage line; the description with ordinary
// paragraphs reflowed to the terminal width and verbatim blocks (a paragraph whose first
// line is "\b") kept as written; options with their help, choices and shown defaults; a
// group's commands by name with the first sentence of their help.
class HelpFormatter : public CLI::FormatterBase {
  public:
    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override;
};

namespace {

// Runs of whitespace yield no empty words, so blank text gives an empty list.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            if (!current.empty())
                words.push_back(std::move(current)), current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        words.push_back(std::move(current));
    return words;
}

// Greedy fill of words into lines of at most `width` columns after `indent`.
void fill(std::ostringstream& out, std::string_view paragraph, std::size_t width,
          std::size_t indent, std::size_t first_indent, std::size_t start_col = 0) {
    // Widths count bytes. A word is never split: one longer than the width gets a line of its own
    // and sticks out. start_col is for a caller that has already written up to that column, so
    // that the first line breaks at the same place as the later ones.
    std::size_t col = start_col;
    bool line_open = false;
    for (const auto& word : words_of(paragraph)) {
        std::size_t pad = line_open ? indent : first_indent;
        if (line_open && col + 1 + word.size() > width) {
            out << '\n' << std::string(indent, ' ') << word;
            col = indent + word.size();
        } else if (line_open) {
            out << ' ' << word;
            col += 1 + word.size();
        } else {
            out << std::string(pad, ' ') << word;
            col += pad + word.size();
            line_open = true;
        }
    }
    // Text without words writes nothing at all, not even the line end.
    if (line_open)
        out << '\n';
}

// Any run of blank lines is one separator. Each kept line gets its '\n' back, the last one too,
// which reflow needs to recognise a marker line.
std::vector<std::string> paragraphs_of(std::string_view text) {
    std::vector<std::string> paragraphs;
    std::string current;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        bool blank = line.find_first_not_of(" \t\r") == std::string::npos;
        if (blank) {
            if (!current.empty())
                paragraphs.push_back(std::move(current)), current.clear();
            continue;
        }
        current += line;
        current += '\n';
    }
    if (!current.empty())
        paragraphs.push_back(std::move(current));
    return paragraphs;
}

std::string strip(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// "TEXT:{a,b,c}" -> "a|b|c"; empty when the option has no fixed choices.
std::string choices_of(const CLI::Option& opt) {
    std::string type = opt.get_type_name();
    auto open = type.find(":{");
    auto close = type.rfind('}');
    // Past this test the closing brace stands at open + 2 or later, so the length below cannot
    // wrap around. "TEXT:{a,b}" has open 4 and close 9, and substr(6, 3) is "a,b".
    if (open == std::string::npos || close == std::string::npos || close < open)
        return {};
    std::string inner = type.substr(open + 2, close - open - 2);
    std::replace(inner.begin(), inner.end(), ',', '|');
    return inner;
}

std::string option_label(const CLI::Option& opt) {
    std::string names;
    for (const auto& s : opt.get_snames())
        names += (names.empty() ? "-" : ", -") + s;
    for (const auto& l : opt.get_lnames())
        names += (names.empty() ? "--" : ", --") + l;
    // An option that expects no items is a flag, so no value placeholder follows its names.
    if (opt.get_items_expected() == 0)
        return names;
    std::string choices = choices_of(opt);
    if (!choices.empty())
        return names + " [" + choices + "]";
    std::string type = opt.get_type_name();
    // Cuts whatever a validator added after the colon. Without a colon, find gives npos and the
    // whole type stays.
    type = type.substr(0, type.find(':'));
    return names + " " + (type.empty() ? std::string("TEXT") : type);
}

std::string option_help(const CLI::Option& opt) {
    std::string help = opt.get_description();
    std::string def = opt.get_default_str();
    // A flag shows no default, even when one is set for it.
    if (opt.get_items_expected() != 0 && !def.empty())
        help += (help.empty() ? "" : "  ") + std::string("[default: ") + def + "]";
    if (opt.get_required())
        help += (help.empty() ? "" : "  ") + std::string("[required]");
    return help;
}

void write_rows(std::ostringstream& out,
                const std::vector<std::pair<std::string, std::string>>& rows, std::size_t width) {
    std::size_t first = 0;
    for (const auto& [label, help] : rows)
        first = std::max(first, label.size());
    // The cap keeps one very long label from pushing every help text to the right. With a longest
    // label of 12 the help starts at column 16; with one of 45 it starts at 34.
    first = std::min<std::size_t>(first, 30);
    std::size_t help_col = 2 + first + 2;
    for (const auto& [label, help] : rows) {
        out << "  " << label;
        if (help.empty()) {
            out << '\n';
            continue;
        }
        // A label over the cap has its help start on the next line. This branch also keeps the
        // subtraction in the other one from going below zero.
        if (label.size() > first) {
            out << '\n';
            fill(out, help, std::max(width, help_col + 20), help_col, help_col);
        } else {
            out << std::string(first - label.size() + 2, ' ');
            // The cursor already stands at help_col, so there is no first indent and the count
            // starts there. The max leaves the help at least 20 columns: at width 40 with help_col
            // 34, lines may run to 54.
            fill(out, help, std::max(width, help_col + 20), help_col, 0, help_col);
        }
    }
}

} // namespace

namespace detail {

std::string reflow(std::string_view text, std::size_t width, std::size_t indent) {
    std::ostringstream out;
    bool first = true;
    for (const auto& paragraph : paragraphs_of(text)) {
        if (!first)
            out << '\n';
        first = false;
        // The marker is accepted as a backslash and a "b" or as the single backspace character. It
        // must fill the first line alone; that line is dropped and the others are neither joined
        // nor wrapped.
        if (paragraph.rfind("\\b\n", 0) == 0 || paragraph.rfind("\b\n", 0) == 0) {
            std::istringstream lines(paragraph.substr(paragraph.find('\n') + 1));
            std::string line;
            while (std::getline(lines, line))
                out << std::string(indent, ' ') << line << '\n';
        } else {
            fill(out, paragraph, width, indent, indent);
        }
    }
    return out.str();
}

std::string first_sentence(std::string_view text) {
    std::string flat;
    // Joining the words with single spaces makes a sentence end at a line break look like any
    // other, a period followed by a space.
    for (const auto& w : words_of(text))
        flat += (flat.empty() ? "" : " ") + w;
    if (flat.rfind("\\b ", 0) == 0)
        flat.erase(0, 3);
    // A sentence ends at a period before a space. One inside parentheses ends none: it closes
    // an abbreviation ("(incl. drift)", "(e.g. an IDE)"). Parentheses left open fall back to
    // the first such period, so a stray one cannot make the whole text the summary.
    std::size_t depth = 0;
    std::size_t first_dot = std::string::npos;
    for (std::size_t i = 0; i < flat.size(); ++i) {
        if (flat[i] == '(') {
            ++depth;
        } else if (flat[i] == ')') {
            // A closing parenthesis without an opening one leaves the depth at zero instead of
            // wrapping it round.
            depth -= depth > 0 ? 1 : 0;
        } else if (flat[i] == '.' && i + 1 < flat.size() && flat[i + 1] == ' ') {
            // For "Check drift (incl. docs). More." the period after "incl" is at depth 1 and is
            // only remembered; the one after the parenthesis is at depth 0, which gives "Check
            // drift (incl. docs)."
            if (depth == 0) {
                flat.erase(i + 1);
                return flat;
            }
            if (first_dot == std::string::npos)
                first_dot = i;
        }
    }
    // "Run (fast. Then stop." ends with depth 1, so it is cut at the remembered period to "Run
    // (fast." With balanced parentheses and no period outside them, the whole text is kept.
    if (depth > 0 && first_dot != std::string::npos)
        flat.erase(first_dot + 1);
    return flat;
}

} // namespace detail

std::size_t help_width() {
    std::size_t width = 80;
    winsize ws{};
    // A terminal on standard output wins over COLUMNS, which counts only when the output goes
    // elsewhere or the terminal reports no width.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        width = ws.ws_col;
    } else if (const char* cols = std::getenv("COLUMNS")) {
        // Text that is no number reads as 0 and a negative one is raised to 0 before the cast, so
        // both end at the lower bound of 40. COLUMNS=200 ends at 100.
        width = static_cast<std::size_t>(std::max(0L, std::strtol(cols, nullptr, 10)));
    }
    return std::clamp<std::size_t>(width, 40, 100);
}

std::string usage_line(const CLI::App& app) {
    std::string path;
    // Walks from the command up to the root and puts each name in front, which gives the full path
    // as typed, such as "korvid" followed by the group and the command.
    for (const CLI::App* a = &app; a; a = a->get_parent())
        path = a->get_name() + (path.empty() ? "" : " " + path);
    std::string usage = "Usage: " + path + " [OPTIONS]";
    for (const CLI::Option* opt : app.get_options()) {
        // Only purely positional arguments are listed, and an empty group name marks a hidden one.
        // An optional "paths" that takes several values becomes "[PATHS...]".
        if (opt->get_positional() && !opt->nonpositional() && !opt->get_group().empty()) {
            std::string name = opt->get_name(true);
            std::transform(name.begin(), name.end(), name.begin(), ::toupper);
            if (opt->get_items_expected_max() > 1)
                name += "...";
            usage += " " + (opt->get_required() ? name : "[" + name + "]");
        }
    }
    // With a filter, get_subcommands looks through all defined commands; without an argument it
    // returns only those chosen in the parse. The functions here depend on that difference.
    if (!app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }).empty())
        usage += " COMMAND [ARGS]...";
    return usage;
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
    std::size_t width = help_width();
    std::ostringstream out;
    out << usage_line(*app) << "\n";
    if (!strip(app->get_description()).empty())
        out << "\n" << detail::reflow(app->get_description(), width, 2);

    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::Option* opt : app->get_options()) {
        if (opt->get_group().empty() || !opt->nonpositional())
            continue;
        rows.emplace_back(option_label(*opt), option_help(*opt));
    }
    if (!rows.empty()) {
        out << "\nOptions:\n";
        write_rows(out, rows, width);
    }
    // The table is emptied so that the commands get a label column sized by their own names.
    rows.clear();
    for (const CLI::App* sub :
         app->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }))
        rows.emplace_back(sub->get_name(), detail::first_sentence(sub->get_description()));
    if (!rows.empty()) {
        out << "\nCommands:\n";
        write_rows(out, rows, width);
    }
    if (!strip(app->get_footer()).empty())
        out << "\n" << detail::reflow(app->get_footer(), width, 0);
    return out.str();
}

// Call this before any command is added: CLI11 copies the formatter, the help flag and the option
// defaults to a subcommand when it is created, so commands added earlier would keep the library's
// own.
void configure(CLI::App& app) {
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_help_flag("--help", "Show this message and exit.");
    app.option_defaults()->always_capture_default(false);
}

namespace {

// The innermost command that was selected, so usage errors name it.
const CLI::App* selected(const CLI::App& app) {
    const CLI::App* current = &app;
    for (;;) {
        auto subs = current->get_subcommands();
        if (subs.empty())
            return current;
        current = subs.back();
    }
}

int usage_error(const CLI::App& app, const std::string& message) {
    std::cerr << usage_line(*selected(app)) << "\n"
              << "Error: " << message << "\n";
    return 2;
}

// CLI11's wording, trimmed to one line people can act on.
std::string parse_message(const CLI::App& app, const CLI::ParseError& e) {
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        const CLI::App* at = selected(app);
        auto extras = at->remaining();
        if (!extras.empty()) {
            const std::string& first = extras.front();
            // Only the name is shown, without the value: "--colour=red" gives "No such option:
            // --colour".
            if (!first.empty() && first[0] == '-')
                return "No such option: " + first.substr(0, first.find('='));
            if (!at->get_subcommands({}).empty())
                return "No such command '" + first + "'.";
            return "Got unexpected extra argument (" + first + ")";
        }
    }
    // Other errors, and leftovers that are not held by the selected command, keep the first line
    // of the library's text.
    std::string what = e.what();
    if (auto nl = what.find('\n'); nl != std::string::npos)
        what.erase(nl);
    return what;
}

// Whether an option of the command tree spelled "--name" takes a value.
bool takes_value(const CLI::App& app, const std::string& name) {
    // The whole tree is searched because nothing is parsed yet and the command is not known. One
    // option of that name taking a value is enough, whichever command it belongs to.
    for (const CLI::Option* option : app.get_options())
        if (option->check_lname(name) && option->get_type_size_max() > 0)
            return true;
    for (const CLI::App* sub : app.get_subcommands({}))
        if (takes_value(*sub, name))
            return true;
    return false;
}

} // namespace

namespace {
std::atomic<const CLI::App*> running_root{nullptr};
// The arguments without the program name, kept exactly as given, before spell_empty_values splits
// any.
std::vector<std::string> running_words;
} // namespace

namespace detail {

std::vector<std::string> spell_empty_values(const CLI::App& app, int argc,
                                            const char* const* argv) {
    std::vector<std::string> args;
    bool options_end = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        options_end = options_end || (i > 0 && arg == "--");
        // Splits "--note=" into "--note" and an empty argument, so that the empty text reaches the
        // parser as a value of its own. "--note=a=" stays whole because its first '=' is not the
        // last character, and so do flags, unknown names and everything after "--".
        if (i > 0 && !options_end && arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' &&
            arg.find('=') == arg.size() - 1 &&
            takes_value(app, std::string(arg.substr(2, arg.size() - 3)))) {
            args.emplace_back(arg.substr(0, arg.size() - 1));
            args.emplace_back();
            continue;
        }
        args.emplace_back(arg);
    }
    return args;
}

} // namespace detail

namespace {

// Used both by the parser's version flag and by the short path in run_program, so the two print
// the same text.
constexpr const char* VERSION_TEXT = "korvid, version " KORVID_VERSION;

// Under run_program: every group, and whether the running root holds them all.
std::span<const CommandGroup> program_groups;
bool root_is_partial = false;
// Set while run_direct's body runs. There is no running root then, and this tells root_app that a
// program is running all the same.
bool running_direct = false;

std::unique_ptr<CLI::App> make_root() {
    auto app = std::make_unique<CLI::App>(
        "korvid keeps an attested record of the commits AI coding agents make and serves "
        "project context to their sessions.",
        "korvid");
    configure(*app);
    app->set_version_flag("--version", VERSION_TEXT, "Show the version and exit.");
    app->require_subcommand(0, 1);
    return app;
}

bool has_group(const CLI::App& root, const std::string& word) {
    // Asks the root itself, so it sees only groups added so far; check_name also matches a group's
    // aliases.
    return !root.get_subcommands([&](const CLI::App* group) { return group->check_name(word); })
                .empty();
}

} // namespace

namespace detail {

GroupChoice choose_groups(int argc, const char* const* argv) {
    GroupChoice choice;
    bool version = false;
    bool help = false;
    for (int i = 1; i < argc && argv[i]; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--")
            break;
        // The first argument without a leading dash ends the scan, so options after it belong to
        // the command: "--version" behind a command word is not counted here.
        if (arg.empty() || arg.front() != '-') {
            choice.word = arg;
            break;
        }
        version = version || arg == "--version";
        help = help || arg == "--help" || arg == "--help-all";
    }
    choice.version_only = choice.word.empty() && version && !help;
    return choice;
}

} // namespace detail

const CLI::App* root_app() {
    const CLI::App* running = running_root.load();
    // Outside a run there is no tree to offer, so callers must expect null.
    if (!running && !running_direct)
        return nullptr;
    // A complete running tree is returned as it is, with the parse's results in it. The tree built
    // below is a separate one in which nothing has been parsed.
    if (running && !root_is_partial)
        return running;
    static std::once_flag built;
    static std::unique_ptr<CLI::App> whole;
    // Built at most once and kept until the process ends. The finished root is stored last, so if
    // adding a group throws, nothing half built stays and the next call tries again.
    std::call_once(built, [] {
        auto root = make_root();
        for (const CommandGroup& group : program_groups)
            group.add(*root);
        whole = std::move(root);
    });
    return whole.get();
}

bool version_alone(int argc, const char* const* argv) {
    // The count of two matters: version_only also holds for "--version" next to another option,
    // which the parser still has to judge.
    return argc == 2 && detail::choose_groups(argc, argv).version_only;
}

int run_direct(std::span<const CommandGroup> groups, int argc, const char* const* argv,
               const std::function<int()>& body) {
    // Only a view is kept, and it is not reset afterwards, so the caller's array of groups must
    // outlive every later use of root_app.
    program_groups = groups;
    running_direct = true;
    // With argc 0 both ends are equal and the list is empty.
    running_words.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    struct Forget {
        ~Forget() {
            running_direct = false;
            running_words.clear();
        }
    } forget;
    // Exceptions from the body go on to the caller; run's translation into messages and statuses
    // does not apply here.
    return body();
}

int run_program(std::span<const CommandGroup> groups, int argc, const char* const* argv) {
    // The version alone is answered as the parser would answer it, without building a parser.
    if (version_alone(argc, argv)) {
        std::cout << VERSION_TEXT << "\n";
        // A failed write, such as to a full disk, shows up at the flush and becomes status 1.
        return std::cout.flush() ? 0 : 1;
    }
    const detail::GroupChoice choice = detail::choose_groups(argc, argv);
    std::unique_ptr<CLI::App> root = make_root();
    std::size_t added = 0;
    if (!choice.version_only) {
        for (const CommandGroup& group : groups) {
            group.add(*root);
            ++added;
            // If the third of five groups answers to the word, the last two are never built. An
            // unknown word, or none, adds them all, so help and errors come from the full tree.
            if (!choice.word.empty() && has_group(*root, choice.word))
                break;
        }
    }
    program_groups = groups;
    // Must be set before run, because a command may ask for root_app while it is parsed: with 3 of
    // 5 groups added the root is partial.
    root_is_partial = added < groups.size();
    struct Forget {
        ~Forget() { root_is_partial = false; }
    } forget;
    return run(*root, argc, argv);
}

const std::vector<std::string>& command_words() noexcept {
    // The reference is to shared storage that is emptied when the run ends; copy the words to keep
    // them longer.
    return running_words;
}

int run(CLI::App& app, int argc, const char* const* argv) {
    // The tree stays readable (to list the known subcommands) while the command runs.
    running_root.store(&app);
    running_words.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    struct Forget {
        ~Forget() {
            running_root.store(nullptr);
            running_words.clear();
        }
    } forget;
    try {
        // The pointers below point into these strings, so the list must stay alive and unchanged
        // until the parse returns.
        const std::vector<std::string> args = detail::spell_empty_values(app, argc, argv);
        std::vector<const char*> pointers;
        pointers.reserve(args.size());
        for (const std::string& arg : args)
            pointers.push_back(arg.c_str());
        // Parsing also runs the chosen command. The handlers go from special to general: CLI11's
        // help, version and required errors are all ParseErrors, and would be taken for usage
        // errors if that handler came first.
        app.parse(static_cast<int>(pointers.size()), pointers.data());
        return 0;
    } catch (const CLI::CallForHelp&) {
        // Help was asked for: printing it is the answer.
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        // As above, the whole tree.
        std::cout << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::CallForVersion& v) {
        std::cout << v.what() << "\n";
        return 0;
    } catch (const CLI::RequiredError& e) {
        // A group called without a command: show what it offers, as a usage error.
        const CLI::App* at = selected(app);
        // The text is checked because a missing required option raises the same error type; only a
        // missing subcommand belongs in this branch.
        if (at->get_require_subcommand_min() > 0 && at->get_subcommands().empty() &&
            std::string(e.what()).find("subcommand") != std::string::npos) {
            // A word that names none of the group's commands is a mistake, not a call for help.
            const auto extras = at->remaining();
            if (!extras.empty()) {
                const std::string& first = extras.front();
                return usage_error(app, !first.empty() && first[0] == '-'
                                            ? "No such option: " + first.substr(0, first.find('='))
                                            : "No such command '" + first + "'.");
            }
            std::cout << at->help();
            return 0;
        }
        return usage_error(app, parse_message(app, e));
    } catch (const CLI::ParseError& e) {
        return usage_error(app, parse_message(app, e));
    } catch (const Exit& e) {
        std::cout.flush();
        return e.code;
    } catch (const interrupt::Interrupted&) {
        // The command said what it had to; the status tells the shell it was interrupted.
        std::cout.flush();
        // By shell convention this is 128 plus 2, the number of SIGINT.
        return 130;
    } catch (const UsageError& e) {
        return usage_error(app, e.what());
    } catch (const CommandError& e) {
        // Flushed first so that the command's output comes before the error when both streams go
        // to the same place.
        std::cout.flush();
        std::cerr << "Error: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        // Unexpected failures show their class only, messages may hold paths or bodies; an
        // operating-system failure adds the system's reason, which names none.
        std::cout.flush();
        const std::string reason = os_error_reason(e);
        std::cerr << "Error: unexpected " << error_class_name(e)
                  << (reason.empty() ? "" : " (" + reason + ")") << "\n";
        return 1;
    }
}

} // namespace korvid::cli_host
