// A reader of shell command lines: only as much of bash's grammar as telling which commands run,
// and where, needs. It never fails: text it cannot make sense of names no command. The words
// come from the tokenizer; which program a command runs, past wrappers and git's own options,
// comes from the rule tables.

#include "korvid/agents/git_calls/git_calls.hpp"
#include "korvid/agents/git_calls/rules.hpp"
#include "korvid/agents/git_calls/tokens.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace korvid::git_calls {

namespace {

using detail::Depth;
using detail::Kind;
using detail::Nest;
using detail::Token;
using detail::Tokenizer;
using detail::Word;

bool is_name_start(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_name_char(char c) noexcept {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

std::string_view basename_of(std::string_view word) noexcept {
    const auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// The name of an assignment word ("NAME=value"), or empty.
std::string_view assigned_name(const Word& word) {
    const auto eq = word.value.find('=');
    if (eq == std::string::npos || eq == 0 || eq >= word.plain || !is_name_start(word.value[0]) ||
        !std::all_of(word.value.begin(), word.value.begin() + static_cast<long>(eq), is_name_char))
        return {};
    return std::string_view(word.value).substr(0, eq);
}

using Place = std::shared_ptr<const std::string>;

// Past this length a path is no real one: its place is taken as unknown, as a computed word's is,
// so that a line of `cd`s keeps each step's copy bounded.
constexpr std::size_t max_path = 1024;

// `path` taken from `base`, `.` dropped and `..` folded as far as the path tells: null when either
// is not known or it grows past max_path.
Place joined(const Place& base, const Word& path) {
    if (!base || path.computed() || path.value.size() > max_path)
        return nullptr;
    const bool absolute = !path.value.empty() && path.value.front() == '/';
    std::string out = absolute ? std::string("/") : *base;
    std::string_view rest = path.value;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == "." || (part == ".." && out == "/"))
            continue;
        const auto last = out.rfind('/');
        const std::string_view tail = last == std::string::npos
                                          ? std::string_view(out)
                                          : std::string_view(out).substr(last + 1);
        if (part == ".." && !tail.empty() && tail != "..") {
            // Folded over a name the path itself holds, as the shell's `cd` does.
            out.resize(last == std::string::npos ? 0 : std::max<std::size_t>(last, 1));
            continue;
        }
        if (!out.empty() && out.back() != '/')
            out += '/';
        out += part;
        if (out.size() > max_path)
            return nullptr;
    }
    return std::make_shared<const std::string>(std::move(out));
}

// A function's body: its text, read again wherever it is called, and how many of its calls are
// being read (a call inside its own body is a recursion).
struct Body {
    std::string text;
    int reading = 0;
};

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// A function the line defines.
struct Function {
    std::string name;
    std::shared_ptr<Body> body;
    bool exported = false;    // `export -f`: the shells started from this one know it too
    std::size_t hides = NONE; // the earlier definition of the name, which this one hides
};

// What one shell process keeps across its commands.
struct Shell {
    // Every definition in order, and each name's newest: a call finds its function in constant
    // time, and a subshell's definitions are dropped from the end when it ends.
    std::vector<Function> functions;
    std::unordered_map<std::string, std::size_t> newest;
    const Shell* parent = nullptr; // the shell that started this one, for its exported functions
    Place dir = std::make_shared<const std::string>(); // relative to the call's directory
    Place git_dir;                                     // an exported GIT_DIR
    // An `exec` with only redirections sent the shell's own output or errors elsewhere: what
    // its later commands print is not the call's.
    bool output_gone = false;
    bool errors_gone = false;
    // The bytes that scripts read apart from the line (function bodies at each call, `eval`,
    // `bash -c`, backquotes, a shell's input) may still take, for the whole line: a line that
    // nests them reads in time linear in its size.
    std::size_t* budget = nullptr;
    std::size_t* tags = nullptr; // the heredoc tags given out, for the line

    [[nodiscard]] bool spend(std::size_t bytes) const noexcept {
        if (bytes > *budget)
            return false;
        *budget -= bytes;
        return true;
    }

    // The function a command word names here: this shell's own, else one its parent exported.
    [[nodiscard]] const Function* function(const std::string& name, bool exported_only) const {
        const auto found = newest.find(name);
        if (found != newest.end()) {
            const Function& one = functions[found->second];
            return !exported_only || one.exported ? &one : nullptr;
        }
        return parent == nullptr ? nullptr : parent->function(name, true);
    }

    // A definition of `name`; an exported function's new body stays exported, as in bash.
    void define(std::string name, std::shared_ptr<Body> body, bool exported) {
        const auto found = newest.find(name);
        const std::size_t hides = found == newest.end() ? NONE : found->second;
        if (hides != NONE)
            exported = exported || functions[hides].exported;
        newest[name] = functions.size();
        functions.push_back({std::move(name), std::move(body), exported, hides});
    }

    // Drops the definitions made after the first `kept`.
    void keep(std::size_t kept) {
        while (functions.size() > kept) {
            const Function& last = functions.back();
            if (last.hides == NONE)
                newest.erase(last.name);
            else
                newest[last.name] = last.hides;
            functions.pop_back();
        }
    }
};

// A subshell's effects end with it: the functions it defined, its cd and its exports.
class Scope {
  public:
    explicit Scope(Shell& shell)
        : shell_(shell), functions_(shell.functions.size()), dir_(shell.dir),
          git_dir_(shell.git_dir), output_gone_(shell.output_gone),
          errors_gone_(shell.errors_gone) {}
    ~Scope() {
        shell_.keep(functions_);
        shell_.dir = std::move(dir_);
        shell_.git_dir = std::move(git_dir_);
        shell_.output_gone = output_gone_;
        shell_.errors_gone = errors_gone_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    Shell& shell_;
    std::size_t functions_;
    Place dir_;
    Place git_dir_;
    bool output_gone_;
    bool errors_gone_;
};

// The programs that read a script: from `-c`, from a file or from their input.
bool is_shell(std::string_view program) noexcept {
    return program == "bash" || program == "sh" || program == "zsh" || program == "dash" ||
           program == "ksh";
}

class Reader final : public detail::Nested {
  public:
    Reader(std::string_view text, std::vector<GitRun>& runs, Shell& shell, Depth& depth, int loops,
           bool dry, std::string* printing)
        : tokens_(text, *this, depth), runs_(runs), shell_(shell), loops_(loops), dry_(dry),
          printing_(printing) {}

    void read() { (void)read_list("", false, false); }

  private:
    Tokenizer tokens_;
    std::vector<GitRun>& runs_;
    Shell& shell_;
    int loops_;
    bool dry_; // reading a function's definition: nothing it holds runs yet
    // Where what the command being read prints goes, as far as the line tells it (`echo`,
    // `printf`): the text a pipe or a `<(...)` hands to a shell; null where nothing reads it.
    std::string* printing_;
    std::optional<Token> ahead_;
    // What the command before a pipe prints, when the line tells: a script for a shell after it.
    std::optional<std::string> piped_text_;
    std::optional<std::size_t> piped_heredoc_;
    // The heredoc the command just read prints (`cat <<EOF`), its body still to come.
    std::optional<std::size_t> heredoc_printed_;
    // Whether the command that reads a heredoc (by its tag) keeps its output and its errors:
    // the body is read after the line, so what it runs prints where that command does.
    std::unordered_map<std::size_t, std::pair<bool, bool>> heredoc_kept_;

    Token next() {
        if (ahead_) {
            Token token = std::move(*ahead_);
            ahead_.reset();
            return token;
        }
        return tokens_.next();
    }
    void push(Token token) { ahead_ = std::move(token); }

    static bool is_word(const Token& token, std::string_view value) {
        return token.kind == Kind::Word && token.word.plain_whole() && token.word.value == value;
    }

    static bool ends_case_item(const Token& token) {
        return token.kind == Kind::Separator &&
               (token.op == ";;" || token.op == ";&" || token.op == ";;&");
    }

    // Reads commands up to what ends the list: the end, a ")" (`parens`), a reserved word of
    // `stops` at a command's start or a case item's ";;" (`in_case`); returns that token.
    Token read_list(std::string_view stops, bool parens, bool in_case) {
        while (true) {
            Token token = next();
            if (token.kind == Kind::End)
                return token;
            if (token.kind == Kind::Close) {
                if (parens)
                    return token;
                continue;
            }
            if (token.kind == Kind::Separator) {
                if (in_case && ends_case_item(token))
                    return token;
                continue;
            }
            if (token.kind == Kind::Pipe)
                continue;
            if (token.kind == Kind::Word && token.word.plain_whole() &&
                detail::listed(stops, token.word.value))
                return token;
            // Each command of a pipeline prints to the next; the last to the pipeline's output.
            bool piped = false;
            std::string* const out = printing_;
            std::string printed;
            while (true) {
                printing_ = &printed;
                heredoc_printed_.reset();
                Token end = read_command(std::move(token), piped);
                printing_ = out;
                if (end.kind != Kind::Pipe) {
                    if (out != nullptr)
                        out->append(printed);
                    push(std::move(end));
                    break;
                }
                piped_text_ = std::move(printed);
                piped_heredoc_ = heredoc_printed_;
                printed.clear();
                piped = true;
                token = next();
            }
            piped_text_.reset();
            piped_heredoc_.reset();
        }
    }

    // Redirections after a compound command, up to the token that ends it (returned); the
    // output of the runs from `first` on is not kept when they send it elsewhere.
    Token after_compound(std::size_t first) {
        Token token = next();
        bool redirected = false;
        bool errors_redirected = false;
        while (token.kind == Kind::Redirect) {
            const Token target = next();
            redirected = redirected || sends_stdout(token, target);
            errors_redirected = errors_redirected || sends_stderr(token, target);
            if (token.op == "<<" || token.op == "<<-")
                tokens_.heredoc(target.word.value, token.op == "<<-", false, (*shell_.tags)++);
            token = target.kind == Kind::Word ? next() : target;
        }
        keep_only(first, !redirected && token.kind != Kind::Pipe, !errors_redirected);
        if (redirected && printing_ != nullptr)
            printing_->clear();
        return token;
    }

    // The runs from `first` on lose their standard output or error where the command that ran
    // them sends it elsewhere.
    void keep_only(std::size_t first, bool output_kept, bool errors_kept) {
        if (output_kept && errors_kept)
            return;
        for (std::size_t i = first; i < runs_.size(); ++i) {
            runs_[i].output_kept = runs_[i].output_kept && output_kept;
            runs_[i].errors_kept = runs_[i].errors_kept && errors_kept;
        }
    }

    // Whether a redirection sends standard output elsewhere: to a file, not another fd.
    static bool sends_stdout(const Token& redirect, const Token& target) {
        const std::string& op = redirect.op;
        if (op.front() != '>' && op.rfind("&>", 0) != 0)
            return false;
        const std::string& fd = redirect.word.value;
        const bool to_fd = op.size() > 1 && op[1] == '&';
        const bool names_fd =
            target.kind == Kind::Word && !target.word.value.empty() &&
            std::all_of(target.word.value.begin(), target.word.value.end(),
                        [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
        return (fd.empty() || fd == "1") && !(to_fd && names_fd);
    }

    // Whether a redirection sends standard error elsewhere: "2>" to a file (or closed), "&>",
    // or ">&" to a file.
    static bool sends_stderr(const Token& redirect, const Token& target) {
        const std::string& op = redirect.op;
        const bool both = op.rfind("&>", 0) == 0;
        if (op.front() != '>' && !both)
            return false;
        const std::string& fd = redirect.word.value;
        const bool to_fd = op.size() > 1 && op[1] == '&';
        const bool names_fd = target.kind == Kind::Word && !target.word.value.empty() &&
                              std::all_of(target.word.value.begin(), target.word.value.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
        if (both)
            return true;
        if (fd == "2")
            return !(to_fd && names_fd);
        return fd.empty() && to_fd && !names_fd && !(target.word.value == "-");
    }

    // A compound command opened by `opener` (a "(" or a reserved word), read through its
    // closer; false when `opener` opens none.
    bool read_compound(const Token& opener) {
        const bool open = opener.kind == Kind::Open;
        if (!open && !(opener.kind == Kind::Word && opener.word.plain_whole()))
            return false;
        const std::string& w = opener.word.value;
        if (!open && w != "{" && w != "if" && w != "while" && w != "until" && w != "for" &&
            w != "select" && w != "case")
            return false;
        const Nest nest(tokens_.depth());
        if (!nest) {
            tokens_.abandon();
            return true;
        }
        if (open) {
            const Scope scope(shell_);
            (void)read_list("", true, false);
        } else if (w == "{") {
            (void)read_list("}", false, false);
        } else if (w == "if") {
            Token end = read_list("then", false, false);
            while (is_word(end, "then")) {
                end = read_list("elif else fi", false, false);
                if (is_word(end, "elif"))
                    end = read_list("then", false, false);
                else if (is_word(end, "else"))
                    end = read_list("fi", false, false);
            }
        } else if (w == "while" || w == "until") {
            ++loops_;
            if (is_word(read_list("do", false, false), "do"))
                (void)read_list("done", false, false);
            --loops_;
        } else if (w == "for" || w == "select") {
            // "for NAME in WORDS; do" or "for ((...)); do": the words are data.
            ++loops_;
            Token token = next();
            while (token.kind != Kind::End && !is_word(token, "do"))
                token = next();
            if (token.kind != Kind::End)
                (void)read_list("done", false, false);
            --loops_;
        } else {
            read_case();
        }
        return true;
    }

    // "case WORD in": each item's patterns up to their ")", then its commands up to ";;".
    void read_case() {
        Token token = next();
        while (token.kind != Kind::End && !is_word(token, "in"))
            token = next();
        while (token.kind != Kind::End) {
            token = next();
            if (token.kind == Kind::Separator)
                continue;
            if (token.kind == Kind::End || is_word(token, "esac"))
                return;
            while (token.kind != Kind::Close && token.kind != Kind::End)
                token = next();
            token = read_list("esac", false, true);
            if (is_word(token, "esac"))
                return;
        }
    }

    // `name () compound`, the "()" read: the body is kept for its calls, read now only for
    // where it ends.
    void define(std::string name) {
        Token opener = next();
        while (opener.kind == Kind::Separator && opener.op == "\n")
            opener = next();
        const std::string_view text = tokens_.text();
        const std::size_t start = opener.start;
        const bool was_dry = dry_;
        dry_ = true;
        const bool compound = read_compound(opener);
        dry_ = was_dry;
        if (!compound) {
            push(std::move(opener));
            return;
        }
        if (!dry_)
            shell_.define(std::move(name),
                          std::make_shared<Body>(
                              Body{std::string(text.substr(start, tokens_.pos() - start)), 0}),
                          false);
    }

    // Reads one command whose first token is `first`; returns the token that ended it.
    Token read_command(Token first, bool piped_in) {
        Token token = std::move(first);
        const std::size_t first_run = runs_.size();
        // Reserved words that only prefix a pipeline.
        while (is_word(token, "!") || is_word(token, "time")) {
            const bool timed = token.word.value == "time";
            token = next();
            while (timed && (is_word(token, "-p") || is_word(token, "--")))
                token = next();
        }
        if (read_compound(token))
            return after_compound(first_run);
        if (is_word(token, "function")) {
            Token name = next();
            if (name.kind != Kind::Word)
                return name;
            Token after = next();
            if (after.kind == Kind::Open) {
                Token close = next();
                if (close.kind != Kind::Close)
                    return close;
            } else {
                push(std::move(after));
            }
            define(std::move(name.word.value));
            return next();
        }
        std::vector<Word> words;
        Place git_dir_env;
        bool stdout_redirected = false;
        bool stderr_redirected = false;
        std::optional<std::size_t> heredoc;
        std::optional<std::string> input;
        while (true) {
            if (token.kind == Kind::End || token.kind == Kind::Close ||
                token.kind == Kind::Separator || token.kind == Kind::Pipe ||
                token.kind == Kind::Open)
                break;
            if (token.kind == Kind::Redirect) {
                Token target = next();
                stdout_redirected = stdout_redirected || sends_stdout(token, target);
                stderr_redirected = stderr_redirected || sends_stderr(token, target);
                if (token.op == "<<" || token.op == "<<-") {
                    heredoc = (*shell_.tags)++;
                    if (target.kind == Kind::Word)
                        tokens_.heredoc(target.word.value, token.op == "<<-", false, *heredoc);
                } else if (token.op == "<<<" && target.kind == Kind::Word) {
                    input = target.word.value + '\n';
                } else if (token.op == "<" && target.kind == Kind::Word && target.word.fed) {
                    input = *target.word.fed;
                }
                if (target.kind != Kind::Word) {
                    token = std::move(target);
                    continue;
                }
                token = next();
                continue;
            }
            Word word = std::move(token.word);
            if (words.empty()) {
                const std::string_view name = assigned_name(word);
                if (!name.empty()) {
                    if (name == "GIT_DIR")
                        git_dir_env = joined(shell_.dir, Word{word.value.substr(8), word.plain});
                    token = next();
                    continue;
                }
            }
            words.push_back(std::move(word));
            token = next();
            // `name ()`: a function's definition.
            if (words.size() == 1 && token.kind == Kind::Open && words[0].plain_whole()) {
                Token close = next();
                if (close.kind == Kind::Close) {
                    define(std::move(words[0].value));
                    return next();
                }
                token = std::move(close);
            }
        }
        if (token.kind == Kind::Open) {
            // A "(" inside a command's words reads as a subshell of its own.
            push(std::move(token));
            token = Token{Kind::Separator, {}, ";"};
        }
        const bool piped_on = token.kind == Kind::Pipe;
        const std::size_t command_run = runs_.size();
        const bool output_kept = !stdout_redirected && !piped_on;
        run_command(words, {output_kept, !stdout_redirected, piped_in, piped_on, heredoc,
                            std::move(input), std::move(git_dir_env)});
        // What a function, `eval` or a shell runs prints where the command that ran it does.
        keep_only(command_run, output_kept, !stderr_redirected);
        if (const auto read = heredoc ? heredoc : piped_in ? piped_heredoc_ : std::nullopt)
            heredoc_kept_[*read] = {output_kept, !stderr_redirected};
        if (!dry_ && !piped_in && !piped_on && words.size() == 1 && words[0].plain_whole() &&
            words[0].value == "exec") {
            shell_.output_gone = shell_.output_gone || stdout_redirected;
            shell_.errors_gone = shell_.errors_gone || stderr_redirected;
        }
        return token;
    }

    struct Context {
        bool output_kept = true;
        bool prints = true; // its standard output is the command's own, not redirected
        bool piped_in = false;
        bool piped_on = false;
        std::optional<std::size_t> heredoc;
        std::optional<std::string> input; // what its input holds, where the line tells
        Place git_dir;
    };

    // A script read in a shell of its own (`bash -c`, a script on a shell's input), started
    // where this one stands, printing to `printing`.
    void read_script(std::string_view script, std::string* printing) {
        const Nest nest(tokens_.depth());
        if (!nest || dry_ || !shell_.spend(script.size()))
            return;
        Shell shell;
        shell.parent = &shell_;
        shell.dir = shell_.dir;
        shell.git_dir = shell_.git_dir;
        shell.output_gone = shell_.output_gone;
        shell.errors_gone = shell_.errors_gone;
        shell.budget = shell_.budget;
        shell.tags = shell_.tags;
        Reader inner(script, runs_, shell, tokens_.depth(), loops_, dry_, printing);
        inner.read();
    }

    // A script read in this same shell (`eval`, a function's body), `loops` loops deeper.
    void read_here(std::string_view script, int loops = 0) {
        const Nest nest(tokens_.depth());
        if (!nest || dry_ || !shell_.spend(script.size()))
            return;
        Reader inner(script, runs_, shell_, tokens_.depth(), loops_ + loops, dry_, printing_);
        inner.read();
    }

    std::shared_ptr<const std::string> substitution(Tokenizer& /*tokens*/, bool feeds) override {
        const Scope scope(shell_);
        // What a `$(...)` prints is a word's value; what a `<(...)` prints, a file's text: not
        // the call's output. The pipeline the word stands in is read on afterwards.
        const std::size_t first = runs_.size();
        std::string printed;
        std::string* const out = printing_;
        auto piped_text = std::move(piped_text_);
        const auto piped_heredoc = piped_heredoc_;
        printing_ = feeds ? &printed : nullptr;
        (void)read_list("", true, false);
        printing_ = out;
        piped_text_ = std::move(piped_text);
        piped_heredoc_ = piped_heredoc;
        keep_only(first, false, true);
        return feeds ? std::make_shared<const std::string>(std::move(printed)) : nullptr;
    }

    void backquoted(std::string_view body) override {
        if (dry_ || !shell_.spend(body.size()))
            return;
        const Scope scope(shell_);
        const std::size_t first = runs_.size();
        Reader inner(body, runs_, shell_, tokens_.depth(), loops_, dry_, nullptr);
        inner.read();
        keep_only(first, false, true);
    }

    // A heredoc's body is read once the line it stands on has ended: what it prints is not
    // followed.
    void heredoc_body(std::string_view body, std::size_t tag) override {
        const std::size_t first = runs_.size();
        read_script(body, nullptr);
        if (const auto kept = heredoc_kept_.find(tag); kept != heredoc_kept_.end())
            keep_only(first, kept->second.first, kept->second.second);
    }

    // A command's words: functions called, wrappers passed over, scripts read, `cd` followed,
    // git's run noted.
    void run_command(std::vector<Word>& words, const Context& context) {
        if (dry_ || words.empty())
            return;
        Place dir = shell_.dir;
        Place git_dir = context.git_dir ? context.git_dir : shell_.git_dir;
        std::size_t at = 0;
        while (at < words.size()) {
            if (words[at].computed())
                return;
            const std::string_view name = basename_of(words[at].value);
            if (name == words[at].value && call_function(words[at].value))
                return;
            if (name == "builtin") {
                // Only the shell's own commands: git is none.
                ++at;
                if (at >= words.size() || (words[at].value != "eval" &&
                                           words[at].value != "command" && words[at].value != "cd"))
                    return;
                continue;
            }
            const detail::Wrapper* row = detail::wrapper(name);
            if (row == nullptr)
                break;
            if (!past_wrapper(*row, words, at, dir, git_dir))
                return;
        }
        if (at >= words.size())
            return;
        const std::string_view program = basename_of(words[at].value);
        if (is_shell(program)) {
            shell_reads(words, at, context);
            return;
        }
        if (program == "eval") {
            std::string script;
            for (std::size_t i = at + 1; i < words.size(); ++i)
                script += words[i].value + ' ';
            read_here(script);
            return;
        }
        if ((program == "cd" || program == "pushd" || program == "popd") && !context.piped_in &&
            !context.piped_on) {
            std::size_t i = at + 1;
            while (i < words.size() && words[i].value.size() > 1 && words[i].value[0] == '-' &&
                   words[i].value != "--")
                ++i;
            if (i < words.size() && words[i].value == "--")
                ++i;
            if (program == "popd" || i >= words.size() || words[i].value == "-")
                shell_.dir.reset();
            else
                shell_.dir = joined(dir, words[i]);
            return;
        }
        if (program == "export" || program == "unset") {
            bool functions = false;
            for (std::size_t i = at + 1; i < words.size(); ++i) {
                if (program == "export" && words[i].value == "-f") {
                    functions = true;
                } else if (functions) {
                    // Marked in a definition of its own, so that a subshell's export ends with
                    // it.
                    if (const Function* one = shell_.function(words[i].value, false))
                        shell_.define(one->name, one->body, true);
                } else if (program == "unset" && words[i].value == "GIT_DIR") {
                    shell_.git_dir.reset();
                } else if (program == "export" && assigned_name(words[i]) == "GIT_DIR") {
                    shell_.git_dir = joined(dir, Word{words[i].value.substr(8), words[i].plain});
                }
            }
            return;
        }
        if (program == "echo" || program == "printf") {
            if (printing_ != nullptr && context.prints)
                print(program, words, at + 1);
            return;
        }
        if (program == "cat") {
            if (printing_ != nullptr && context.prints && context.input && at + 1 == words.size())
                printing_->append(*context.input);
            if (context.prints)
                heredoc_printed_ = context.heredoc;
            return;
        }
        if (program != "git")
            return;
        git_run(words, at, dir, git_dir, context.output_kept);
    }

    // What `echo` or `printf` prints of words[from...]: echo's words joined by blanks on a line
    // (its `-n`, `-e` and `-E` read), printf's arguments through its format.
    void print(std::string_view program, const std::vector<Word>& words, std::size_t from) {
        std::string& out = *printing_;
        if (program == "printf") {
            printf_prints(words, from, out);
            return;
        }
        bool line = true;
        bool escapes = false;
        for (; from < words.size(); ++from) {
            const std::string& w = words[from].value;
            if (w.size() < 2 || w[0] != '-' || w.find_first_not_of("neE", 1) != std::string::npos)
                break;
            line = line && w.find('n') == std::string::npos;
            for (const char c : w.substr(1))
                escapes = c == 'e' || (c != 'E' && escapes);
        }
        for (std::size_t i = from; i < words.size(); ++i) {
            if (i > from)
                out.push_back(' ');
            const std::string& w = words[i].value;
            for (std::size_t k = 0; k < w.size(); ++k) {
                if (escapes && w[k] == '\\' && k + 1 < w.size() && w[k + 1] == 'n') {
                    out.push_back('\n');
                    ++k;
                } else {
                    out.push_back(w[k]);
                }
            }
        }
        if (line)
            out.push_back('\n');
    }

    // The backslash escape at text[k] (past the backslash) that printf reads in its format and
    // in a `%b` argument, appended to out; returns where the text goes on.
    static std::size_t escaped(const std::string& text, std::size_t k, std::string& out) {
        if (k >= text.size()) {
            out.push_back('\\');
            return k;
        }
        switch (text[k]) {
        case 'n':
            out.push_back('\n');
            break;
        case 't':
            out.push_back('\t');
            break;
        case '\\':
            out.push_back('\\');
            break;
        default:
            out.push_back('\\');
            out.push_back(text[k]);
        }
        return k + 1;
    }

    // What printf prints: its format's escapes read and each conversion given the next
    // argument (`%b` with its escapes read), the format used again while arguments remain; with
    // `-v` it prints nothing.
    static void printf_prints(const std::vector<Word>& words, std::size_t from, std::string& out) {
        if (from < words.size() && words[from].value == "--")
            ++from;
        if (from >= words.size() || words[from].value.rfind("-v", 0) == 0)
            return;
        const std::string& format = words[from].value;
        std::size_t next = from + 1;
        do {
            const std::size_t first = next;
            for (std::size_t k = 0; k < format.size();) {
                const char c = format[k++];
                if (c == '\\') {
                    k = escaped(format, k, out);
                    continue;
                }
                if (c != '%') {
                    out.push_back(c);
                    continue;
                }
                // Flags, width and precision, then the conversion's letter.
                while (k < format.size() && std::string_view("-+ #0123456789.").find(format[k]) !=
                                                std::string_view::npos)
                    ++k;
                if (k >= format.size())
                    break;
                const char conversion = format[k++];
                if (conversion == '%') {
                    out.push_back('%');
                    continue;
                }
                if (next >= words.size())
                    continue;
                const std::string& arg = words[next++].value;
                if (conversion != 'b') {
                    out.append(arg);
                    continue;
                }
                for (std::size_t i = 0; i < arg.size();) {
                    if (arg[i] == '\\')
                        i = escaped(arg, i + 1, out);
                    else
                        out.push_back(arg[i++]);
                }
            }
            if (next == first)
                break;
        } while (next < words.size());
    }

    // Reads a call of a function the shell knows; false when `name` names none. The body is
    // read again at every call, within the line's budget; a call inside its own body (a
    // recursion, which may run any number of times) is read once more, as in a loop, and no
    // deeper.
    bool call_function(const std::string& name) {
        const Function* found = shell_.function(name, false);
        if (found == nullptr)
            return false;
        const std::shared_ptr<Body> body = found->body;
        if (body->reading >= 2)
            return true;
        ++body->reading;
        read_here(body->text, body->reading > 1 ? 1 : 0);
        --body->reading;
        return true;
    }

    // Passes over a wrapper at words[at] and its options; false when it runs nothing.
    bool past_wrapper(const detail::Wrapper& row, const std::vector<Word>& words, std::size_t& at,
                      Place& dir, Place& git_dir) {
        ++at;
        while (at < words.size()) {
            const Word& word = words[at];
            const std::string& w = word.value;
            if (row.assignments && !assigned_name(word).empty()) {
                if (assigned_name(word) == "GIT_DIR")
                    git_dir = joined(dir, Word{w.substr(8), word.plain});
                ++at;
                continue;
            }
            if (w == "--") {
                ++at;
                break;
            }
            if (w.size() < 2 || w[0] != '-')
                break;
            ++at;
            std::string name;
            std::optional<Word> value;
            if (w[1] == '-') {
                const auto eq = w.find('=');
                name = w.substr(0, eq);
                if (eq != std::string::npos)
                    value = Word{w.substr(eq + 1), word.plain};
                else if (detail::listed(row.options.long_values, name) && at < words.size())
                    value = words[at++];
            } else {
                for (std::size_t k = 1; k < w.size(); ++k) {
                    name = std::string{'-', w[k]};
                    if (detail::stops(row.options, name))
                        return false;
                    if (row.options.short_values.find(w[k]) != std::string_view::npos) {
                        if (k + 1 < w.size())
                            value = Word{w.substr(k + 1), word.plain};
                        else if (at < words.size())
                            value = words[at++];
                        break;
                    }
                }
            }
            if (detail::stops(row.options, name))
                return false;
            if (!value)
                continue;
            const bool dir_option = (name.size() == 2 && name[1] == row.dir_letter) ||
                                    (!row.dir_long.empty() && name == row.dir_long);
            const bool script_option = (name.size() == 2 && name[1] == row.script_letter) ||
                                       (!row.script_long.empty() && name == row.script_long);
            if (dir_option)
                dir = joined(dir, *value);
            if (script_option) {
                read_script(value->value, printing_);
                return false;
            }
        }
        at += static_cast<std::size_t>(row.operands);
        // flock's "FILE -c COMMAND": the option after the operand.
        if (row.operands > 0 && at + 1 < words.size() &&
            ((row.script_letter != '\0' &&
              words[at].value == std::string{'-', row.script_letter}) ||
             (!row.script_long.empty() && words[at].value == row.script_long))) {
            read_script(words[at + 1].value, printing_);
            return false;
        }
        return at < words.size();
    }

    // A shell at words[at]: the script it is given by `-c`, as a file that `<(...)` feeds, or on
    // its input; none where its options say it runs nothing (`-n`, `-o noexec`, `--help`).
    void shell_reads(const std::vector<Word>& words, std::size_t at, const Context& context) {
        const detail::Options& rules = detail::shell_options();
        bool by_option = false;
        bool from_input = false;
        bool runs = true;
        std::size_t i = at + 1;
        // Long options first, then clusters of letters ("-euo pipefail", "+x"), up to the first
        // other word or "--" / "-".
        for (; i < words.size(); ++i) {
            const std::string& w = words[i].value;
            if (w == "--" || w == "-") {
                ++i;
                break;
            }
            if (w.rfind("--", 0) == 0) {
                if (detail::listed(rules.long_stops, w))
                    return;
                if (detail::listed(rules.long_values, w))
                    ++i;
                continue;
            }
            if (w.size() < 2 || (w[0] != '-' && w[0] != '+'))
                break;
            const bool on = w[0] == '-';
            for (std::size_t k = 1; k < w.size(); ++k) {
                const char letter = w[k];
                if (letter == 'c') {
                    by_option = true;
                } else if (letter == 's') {
                    from_input = true;
                } else if (rules.short_stops.find(letter) != std::string_view::npos) {
                    runs = !on;
                } else if (rules.short_values.find(letter) != std::string_view::npos &&
                           i + 1 < words.size()) {
                    if (letter == 'o' && words[++i].value == "noexec")
                        runs = !on;
                    else if (letter != 'o')
                        ++i;
                }
            }
        }
        if (!runs)
            return;
        if (by_option) {
            if (i < words.size())
                read_script(words[i].value, printing_);
            return;
        }
        if (i < words.size() && !from_input) {
            // A script file: only one a `<(...)` feeds is known.
            if (words[i].fed)
                read_script(*words[i].fed, printing_);
            return;
        }
        // No script named: the shell reads its input.
        if (context.input) {
            read_script(*context.input, printing_);
        } else if (context.heredoc) {
            tokens_.want_body(*context.heredoc);
        } else if (context.piped_in && piped_heredoc_) {
            tokens_.want_body(*piped_heredoc_);
        } else if (context.piped_in && piped_text_) {
            const std::string script = *piped_text_;
            read_script(script, printing_);
        }
    }

    // git at words[at]: its own options, then the subcommand.
    void git_run(const std::vector<Word>& words, std::size_t at, Place dir, Place git_dir,
                 bool output_kept) {
        GitRun run;
        const detail::Options& rules = detail::git_options();
        std::size_t i = at + 1;
        while (i < words.size() && !words[i].value.empty() && words[i].value.front() == '-') {
            const Word& word = words[i];
            const std::string& w = word.value;
            ++i;
            const auto eq = w.find('=');
            const std::string name = w.substr(0, eq);
            // `--exec-path` alone prints git's folder; with "=PATH" it sets it and runs on.
            if (name == "--exec-path" && eq != std::string::npos)
                continue;
            if (detail::stops(rules, name))
                return;
            const bool takes =
                (w.size() == 2 && rules.short_values.find(w[1]) != std::string::npos) ||
                (eq == std::string::npos && detail::listed(rules.long_values, name));
            std::optional<Word> value;
            if (eq != std::string::npos && w.rfind("--", 0) == 0)
                value = Word{w.substr(eq + 1), word.plain};
            else if (takes && i < words.size())
                value = words[i++];
            else if (takes)
                return;
            if (!value)
                continue;
            if (name == "-C")
                dir = joined(dir, *value);
            else if (name == "--git-dir")
                git_dir = joined(dir, *value);
            else if (name == "-c")
                run.config.push_back(value->value);
        }
        if (i >= words.size() || words[i].computed())
            return;
        run.subcommand = words[i].value;
        for (std::size_t j = i + 1; j < words.size(); ++j)
            run.args.push_back(words[j].value);
        run.in_loop = loops_ > 0;
        run.output_kept = output_kept && !shell_.output_gone;
        run.errors_kept = !shell_.errors_gone;
        run.dir = std::move(dir);
        run.git_dir = std::move(git_dir);
        runs_.push_back(std::move(run));
    }
};

} // namespace

std::vector<GitRun> git_runs(std::string_view command_line) {
    std::vector<GitRun> runs;
    Depth depth;
    // Room for every script of an ordinary line, and a bound for a hostile one.
    std::size_t budget = 2 * command_line.size() + 65536;
    std::size_t tags = 0;
    Shell shell;
    shell.budget = &budget;
    shell.tags = &tags;
    Reader reader(command_line, runs, shell, depth, 0, false, nullptr);
    reader.read();
    return runs;
}

std::vector<GitRun> git_runs(const std::vector<std::string>& argv) {
    // Each element quoted as one word, so that the list reads as the program it runs sees it.
    std::string line;
    for (const std::string& word : argv) {
        line += '\'';
        for (const char c : word) {
            if (c == '\'')
                line += "'\\''";
            else
                line += c;
        }
        line += "' ";
    }
    return git_runs(line);
}

} // namespace korvid::git_calls
