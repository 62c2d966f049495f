// A small reader of POSIX shell command lines: only as much of the grammar as telling which
// commands run needs. It never fails: text it cannot make sense of names no command.

#include "korvid/agents/git_calls.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvid::git_calls {

namespace {

// Nesting beyond this (substitutions in substitutions, scripts in scripts) is not read: a
// hostile command line must not exhaust the stack.
constexpr int DEEPEST = 16;

// The line break is left out on purpose: it separates commands and starts heredoc bodies, so
// `next` must see it. A carriage return counts as blank, so text with CRLF line ends reads like
// text with plain ones.
bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r';
}

// A character that ends an unquoted word.
bool ends_word(char c) noexcept {
    // Quotes, `$`, a backquote and a backslash are missing here because they continue a word;
    // `read_word` handles them. `next` takes every character listed here itself before it calls
    // `read_word`, so that call always moves forward.
    return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
           c == '<' || c == '>';
}

// ASCII letters only, whatever the locale. Digits are excluded, so `1=x` is an ordinary word and
// not an assignment.
bool is_name_start(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_name_char(char c) noexcept {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

// The result is a view into `word`, so it lives no longer than the string behind it.
// `/usr/bin/git` gives `git`; a word ending in a slash gives an empty name.
std::string_view basename_of(std::string_view word) noexcept {
    const auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// One shell word after quote removal. Each expansion whose result cannot be known leaves the
// character \x01 in `value`, which keeps the word from being taken for literal text.
struct Word {
    std::string value;
    // Where quoting or an expansion first changed the value (value.size() when none did):
    // only the plain part before it can be an assignment's name or a reserved word.
    std::size_t plain = 0;
    // An unquoted `do` has plain 2 of size 2 and may be a reserved word; `'do'` has plain 0 of
    // size 2 and is an ordinary word.
    bool plain_whole() const noexcept { return plain >= value.size(); }
};

// Separator stands for a line break, `;`, `;;`, `&`, `&&` and `||`, after which a new command
// starts with its own output. Pipe is `|` and `|&`, which take the output of the command before
// them.
enum class Kind { Word, Separator, Pipe, Redirect, Open, Close, End };

// `word` is filled only for Kind::Word and `op` only for Kind::Redirect. A default token means the
// end of the text.
struct Token {
    Kind kind = Kind::End;
    Word word;
    std::string op;
};

// A recursive-descent reader that appends the git runs it finds to a list shared by all nested
// readers. A subshell or `$(...)` is read by an inner reader over the same text, whose position is
// copied in and taken back; a script gets a reader over its own text. Depth and loop count are
// passed by value, so a loop opened inside a nested list does not count outside it. The text and
// the list are borrowed and must outlive the reader.
class Reader {
  public:
    Reader(std::string_view text, std::vector<GitRun>& runs, int depth, int loops)
        : text_(text), runs_(runs), depth_(depth), loops_(loops) {}

    // Reads commands up to the end, or up to the `closer` that ends a substitution or a
    // subshell; returns where reading stopped (after the closer).
    std::size_t read_list(char closer) {
        while (true) {
            // `next` has already consumed the token, so each branch below continues from the
            // position after it.
            const Token first = next(closer);
            if (first.kind == Kind::End)
                return pos_;
            if (first.kind == Kind::Close) {
                // A `)` ends the list only when the list was opened by one. At the top level or in
                // a script it is a stray character and is passed over.
                if (closer == ')')
                    return pos_;
                continue;
            }
            if (first.kind == Kind::Open) {
                read_nested_list();
                continue;
            }
            if (first.kind == Kind::Separator || first.kind == Kind::Pipe)
                continue;
            // True means `read_command` has itself consumed this list's closer or met the end of
            // the text, so reading on here would run into the enclosing list's commands.
            if (read_command(first, closer))
                return pos_;
        }
    }

  private:
    std::string_view text_;
    std::vector<GitRun>& runs_;
    // Counts nested readers, not brackets; it is compared with DEEPEST before each new one is
    // made.
    int depth_;
    // Loops open around the current position, including those around the subshell or script being
    // read, since an inner reader starts from its parent's count.
    int loops_;
    std::size_t pos_ = 0;
    // Filled when a `<<` redirection is read and emptied at the next line break, because the
    // bodies start only after the whole command line, in the order of their operators.
    std::vector<std::pair<std::string, bool>> heredocs_; // delimiter, tabs stripped

    // A subshell `( ... )`: its commands run in this same list.
    void read_nested_list() {
        if (depth_ >= DEEPEST) {
            // Where the subshell ends is unknown without reading it, so the rest of the text is
            // given up. `read_script` need only drop the script, which has a text of its own.
            pos_ = text_.size();
            return;
        }
        Reader inner(text_, runs_, depth_ + 1, loops_);
        inner.pos_ = pos_;
        inner.read_list(')');
        pos_ = inner.pos_;
    }

    // The commands of `script` (a substitution's body, a `bash -c` script) read as well.
    void read_script(std::string_view script) const {
        if (depth_ >= DEEPEST)
            return;
        // No closer is passed, so a stray `)` cannot end the script early. The inner position
        // refers to the script's text and is not taken back. The script may be a temporary string,
        // as the recorded runs hold their own copies of the words.
        Reader inner(script, runs_, depth_ + 1, loops_);
        inner.read_list('\0');
    }

    // Skips a heredoc's body after the line break that ends its command line.
    void skip_heredocs() {
        // For `cat <<A <<B` the body of A is skipped first, then that of B. A delimiter that never
        // comes makes its body run to the end of the text.
        for (const auto& [delimiter, strip] : heredocs_) {
            while (pos_ < text_.size()) {
                std::size_t end = text_.find('\n', pos_);
                if (end == std::string_view::npos)
                    end = text_.size();
                std::string_view line = text_.substr(pos_, end - pos_);
                pos_ = std::min(end + 1, text_.size());
                // On a line of nothing but tabs the search returns npos; the minimum turns that
                // into the line's length, leaving an empty line instead of removing too much.
                if (strip)
                    line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
                // With CRLF line ends the delimiter line would otherwise read as the delimiter
                // plus a carriage return and not match.
                if (!line.empty() && line.back() == '\r')
                    line.remove_suffix(1);
                if (line == delimiter)
                    break;
            }
        }
        // Without this the next line break would skip the same bodies again and swallow real
        // commands.
        heredocs_.clear();
    }

    // `$( ... )` at pos_ (past the "$("): its commands are read, its value is not known.
    void substitution(Word& word) {
        // The minimum keeps the earliest mark: a later expansion in the same word must not move it
        // to the right.
        word.plain = std::min(word.plain, word.value.size());
        if (depth_ >= DEEPEST) {
            pos_ = text_.size();
            return;
        }
        Reader inner(text_, runs_, depth_ + 1, loops_);
        inner.pos_ = pos_;
        inner.read_list(')');
        pos_ = inner.pos_;
        // Stands for the unknown output. `$(dirname x)/git` becomes \x01 followed by `/git`; its
        // base name is `git`, but `run_command` sees the mark and records nothing.
        word.value += '\x01';
    }

    // A backquoted substitution at pos_ (past the opening quote).
    void backquoted(Word& word) {
        word.plain = std::min(word.plain, word.value.size());
        std::string body;
        while (pos_ < text_.size() && text_[pos_] != '`') {
            // Inside backquotes a backslash is removed only before a backquote, a backslash or a
            // `$`. Removing it here turns an inner escaped backquote into a real one, which the
            // reader of `body` then opens as a nested substitution.
            if (text_[pos_] == '\\' && pos_ + 1 < text_.size() &&
                std::string_view("`\\$").find(text_[pos_ + 1]) != std::string_view::npos)
                ++pos_;
            body += text_[pos_++];
        }
        if (pos_ < text_.size())
            ++pos_;
        // The body was copied with its escapes removed, so it is read as a separate script and not
        // by position in this text.
        read_script(body);
        word.value += '\x01';
    }

    // An expansion at pos_ (on the "$") that runs no command, `$((...))` or `${...}`: passed
    // over to the bracket that closes the one after the "$", nesting counted.
    void skip_bracketed(Word& word, char open, char close) {
        word.plain = std::min(word.plain, word.value.size());
        int depth = 0;
        // The first step moves from the `$` onto the bracket, so counting starts there. For
        // `$((1+2))` the depth goes 1, 2, 1, 0 and reading stops after the second `)`. An unclosed
        // expansion ends with the text.
        for (++pos_; pos_ < text_.size(); ++pos_) {
            if (text_[pos_] == open)
                ++depth;
            else if (text_[pos_] == close && --depth == 0) {
                ++pos_;
                break;
            }
        }
        word.value += '\x01';
    }

    // `$...` at pos_ (on the "$"): a parameter, arithmetic or a command substitution.
    void dollar(Word& word) {
        const char after = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
        // Must be tested before `$(`, or arithmetic would be read as a command substitution that
        // holds a subshell.
        if (after == '(' && pos_ + 2 < text_.size() && text_[pos_ + 2] == '(') {
            skip_bracketed(word, '(', ')');
            return;
        }
        if (after == '(') {
            pos_ += 2;
            substitution(word);
            return;
        }
        if (after == '{') {
            skip_bracketed(word, '{', '}');
            return;
        }
        if (is_name_start(after) ||
            std::string_view("0123456789@*#?$!-").find(after) != std::string_view::npos) {
            word.plain = std::min(word.plain, word.value.size());
            ++pos_;
            // A name runs as far as its characters go, while a digit or special parameter is one
            // character: `$10` is `$1` followed by a literal 0.
            if (is_name_start(after)) {
                while (pos_ < text_.size() && is_name_char(text_[pos_]))
                    ++pos_;
            } else {
                ++pos_;
            }
            word.value += '\x01';
            return;
        }
        // A `$` that starts no expansion, as in `a$`, stands for itself. It leaves the word's
        // plain mark alone.
        word.value += '$';
        ++pos_;
    }

    // A double-quoted part at pos_ (past the opening quote).
    void double_quoted(Word& word) {
        while (pos_ < text_.size() && text_[pos_] != '"') {
            const char c = text_[pos_];
            // Between double quotes a backslash escapes only these characters. Before any other it
            // stays in the value, so `"\d"` keeps both characters. An escaped line break joins the
            // lines and adds nothing.
            if (c == '\\' && pos_ + 1 < text_.size() &&
                std::string_view("$`\"\\\n").find(text_[pos_ + 1]) != std::string_view::npos) {
                if (text_[pos_ + 1] != '\n')
                    word.value += text_[pos_ + 1];
                pos_ += 2;
            } else if (c == '$') {
                dollar(word);
            } else if (c == '`') {
                ++pos_;
                backquoted(word);
            } else {
                word.value += c;
                ++pos_;
            }
        }
        // A missing closing quote ends the part at the end of the text, where there is nothing to
        // step over.
        if (pos_ < text_.size())
            ++pos_;
    }

    // An ANSI-C quoted part at pos_ (past "$'").
    void ansi_quoted(Word& word) {
        while (pos_ < text_.size() && text_[pos_] != '\'') {
            if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) {
                const char e = text_[pos_ + 1];
                // Only `\n` and `\t` are translated; any other escape yields its second character,
                // which is how `\'` gives a quote without ending the part.
                word.value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                pos_ += 2;
            } else {
                word.value += text_[pos_++];
            }
        }
        if (pos_ < text_.size())
            ++pos_;
    }

    // Adjoining quoted and unquoted parts build one value: `a"b c"'d'` gives `ab cd`. The value
    // may be empty, as for `''`, and is still a word.
    Word read_word() {
        Word word;
        // Means "nothing marked yet", so the first minimum always takes effect. If it is still
        // there at the end, the whole word was plain and the mark becomes its length.
        word.plain = std::string::npos;
        while (pos_ < text_.size() && !ends_word(text_[pos_])) {
            const char c = text_[pos_];
            if (c == '\'') {
                word.plain = std::min(word.plain, word.value.size());
                // Single quotes know no escapes, so the next quote ends the part; without one it
                // runs to the end of the text.
                const auto close = text_.find('\'', pos_ + 1);
                const std::size_t end = close == std::string_view::npos ? text_.size() : close;
                word.value.append(text_.substr(pos_ + 1, end - pos_ - 1));
                pos_ = std::min(end + 1, text_.size());
            } else if (c == '"') {
                word.plain = std::min(word.plain, word.value.size());
                ++pos_;
                double_quoted(word);
            } else if (c == '\\') {
                word.plain = std::min(word.plain, word.value.size());
                // A backslash before a line break continues the word on the next line and adds
                // nothing to it.
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n')
                    word.value += text_[pos_ + 1];
                pos_ += 2;
            } else if (c == '$' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
                word.plain = std::min(word.plain, word.value.size());
                pos_ += 2;
                ansi_quoted(word);
            } else if (c == '$') {
                dollar(word);
            } else if (c == '`') {
                ++pos_;
                backquoted(word);
            } else {
                word.value += c;
                ++pos_;
            }
        }
        // A backslash as the very last character moves the position one past the end; later
        // `substr` and `compare` calls need it within the text.
        pos_ = std::min(pos_, text_.size());
        if (word.plain == std::string::npos)
            word.plain = word.value.size();
        return word;
    }

    // Returns one token and leaves the position after it. Line breaks have a side effect: they
    // skip the bodies of the heredocs queued so far. At the end of the text every further call
    // returns End again.
    Token next(char closer) {
        while (true) {
            while (pos_ < text_.size() && is_blank(text_[pos_]))
                ++pos_;
            if (pos_ >= text_.size())
                return {};
            const char c = text_[pos_];
            if (c == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
                pos_ += 2;
                continue;
            }
            // A `#` starts a comment only here, where a word could begin; inside a word, as in
            // `a#b`, `read_word` takes it as text. The line break is left unread so that it still
            // separates commands and triggers the heredoc skip.
            if (c == '#') {
                while (pos_ < text_.size() && text_[pos_] != '\n')
                    ++pos_;
                continue;
            }
            Token token;
            if (c == '\n') {
                ++pos_;
                skip_heredocs();
                token.kind = Kind::Separator;
                return token;
            }
            if (c == closer && closer == '`') {
                ++pos_;
                token.kind = Kind::End;
                return token;
            }
            if (c == ';' || c == '&' || c == '|') {
                const bool doubled = pos_ + 1 < text_.size() && text_[pos_ + 1] == c;
                const bool pipe_all = c == '|' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '&';
                // Checked before `&` is taken as a separator. `&>>` gets the same `op` as `&>`,
                // since both send standard output away.
                if (c == '&' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
                    token.kind = Kind::Redirect;
                    token.op = "&>";
                    pos_ += 2;
                    if (pos_ < text_.size() && text_[pos_] == '>')
                        ++pos_;
                    return token;
                }
                pos_ += doubled || pipe_all ? 2 : 1;
                // `||` is doubled and therefore a Separator: the command before it keeps its
                // output. `|&` is not doubled and stays a Pipe.
                token.kind = c == '|' && !doubled ? Kind::Pipe : Kind::Separator;
                return token;
            }
            if (c == '(') {
                ++pos_;
                token.kind = Kind::Open;
                return token;
            }
            if (c == ')') {
                ++pos_;
                token.kind = Kind::Close;
                return token;
            }
            if (c == '<' || c == '>') {
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '(') {
                    // A process substitution: its commands run, its value is a path.
                    Word word;
                    pos_ += 2;
                    substitution(word);
                    token.kind = Kind::Word;
                    token.word = std::move(word);
                    return token;
                }
                token.kind = Kind::Redirect;
                token.op += c;
                ++pos_;
                // Takes the longest operator, so `<<<` is one token and is not mistaken for a
                // heredoc, which would make the following lines vanish as its body.
                while (pos_ < text_.size() &&
                       std::string_view("<>&|-").find(text_[pos_]) != std::string_view::npos)
                    token.op += text_[pos_++];
                return token;
            }
            token.kind = Kind::Word;
            token.word = read_word();
            return token;
        }
    }

    // Reads one command (a pipeline's part) whose first token is `first`; true when the
    // closer of the list was reached.
    bool read_command(Token first, char closer) {
        std::vector<Word> words;
        bool stdout_redirected = false;
        // Stays true across assignments, reserved words and redirections, and turns false at the
        // first ordinary word.
        bool at_start = true;
        Token token = std::move(first);
        bool piped_on = false;
        bool closed = false;
        while (true) {
            if (token.kind == Kind::End) {
                // Running out of text inside a substitution or subshell counts as reaching its
                // closer, so the list ends there.
                closed = closer != '\0';
                break;
            }
            if (token.kind == Kind::Close) {
                closed = closer == ')';
                break;
            }
            if (token.kind == Kind::Separator)
                break;
            if (token.kind == Kind::Pipe) {
                // Only this part of the pipeline loses its output to the next one. The next part
                // is read by `read_list` as a command of its own.
                piped_on = true;
                break;
            }
            if (token.kind == Kind::Open) {
                // A subshell can follow a reserved word, as in `if (git commit); then`, so the
                // command start is not over yet.
                if (at_start) {
                    read_nested_list();
                } else {
                    // A function's "()": its body follows as commands.
                    (void)next(closer);
                }
                token = next(closer);
                continue;
            }
            if (token.kind == Kind::Redirect) {
                // In `2>x` the operator ends at position 1, so the character before it is the `2`
                // at 0 and the word is the redirected fd. In `echo 2 >x` the character before the
                // operator is a blank, and `2` remains an argument.
                const std::string op = token.op;
                // The fd a redirection names stands right before it, as the word just read.
                const bool digits_before =
                    !words.empty() && !words.back().value.empty() &&
                    std::all_of(words.back().value.begin(), words.back().value.end(),
                                [](char ch) { return ch >= '0' && ch <= '9'; }) &&
                    pos_ >= op.size() + 1 && !is_blank(text_[pos_ - op.size() - 1]);
                std::string fd;
                if (digits_before) {
                    fd = words.back().value;
                    words.pop_back();
                }
                Token target = next(closer);
                // The delimiter is queued with its quotes removed, so `<<'EOF'` ends at a line
                // reading EOF.
                if (op == "<<" || op == "<<-") {
                    if (target.kind == Kind::Word)
                        heredocs_.emplace_back(target.word.value, op == "<<-");
                } else if (op.front() == '>' || op == "&>") {
                    const bool to_fd = op.size() > 1 && op[1] == '&';
                    const bool names_fd =
                        target.kind == Kind::Word && !target.word.value.empty() &&
                        std::all_of(target.word.value.begin(), target.word.value.end(),
                                    [](char ch) { return (ch >= '0' && ch <= '9') || ch == '-'; });
                    // `>log`, `1>log`, `&>log` and `>&log` take standard output away. `2>log`
                    // concerns another fd, and `>&2` only points standard output at another fd, so
                    // in both cases the output still counts as kept.
                    if ((fd.empty() || fd == "1") && !(to_fd && names_fd))
                        stdout_redirected = true;
                }
                if (target.kind != Kind::Word) {
                    // With no target word, the token that came instead, such as a separator, is
                    // handed to the loop so that it still ends the command.
                    token = std::move(target);
                    continue;
                }
                token = next(closer);
                continue;
            }
            // A word. At the start of a command, reserved words open or close compound
            // commands, and assignments set the command's environment.
            Word word = std::move(token.word);
            // `git commit -m done` and `"for"` must not open or close anything: the first has its
            // word past the command start, the second is quoted.
            if (at_start && word.plain_whole()) {
                const std::string& w = word.value;
                if (w == "for" || w == "select") {
                    // "for NAME in WORDS; do": the words are data.
                    ++loops_;
                    while (true) {
                        token = next(closer);
                        if (token.kind != Kind::Word || token.word.value == "do")
                            break;
                    }
                    if (token.kind == Kind::Word)
                        token = next(closer);
                    continue;
                }
                if (w == "while" || w == "until") {
                    // Counted already for the condition, whose commands run once per round as
                    // well.
                    ++loops_;
                    token = next(closer);
                    continue;
                }
                if (w == "done") {
                    // A `done` without a loop must not push the count below zero, or the next real
                    // loop would go unmarked.
                    loops_ = std::max(0, loops_ - 1);
                    token = next(closer);
                    continue;
                }
                // Each of these may stand directly before a command, so the token after it is
                // again read as a command start. `esac` belongs here because `read_case_items` can
                // return with it still unread.
                if (w == "do" || w == "if" || w == "then" || w == "else" || w == "elif" ||
                    w == "fi" || w == "!" || w == "{" || w == "}" || w == "time" || w == "esac") {
                    token = next(closer);
                    continue;
                }
                if (w == "case") {
                    // "case WORD in": the patterns up to their ")" are data.
                    while (true) {
                        token = next(closer);
                        if (token.kind != Kind::Word || token.word.value == "in")
                            break;
                    }
                    read_case_items(closer);
                    token = next(closer);
                    continue;
                }
            }
            if (at_start) {
                // The `=` must lie in the plain part after a valid name. `A="x y"` has its `=` at
                // 1 and plain 2, so it is an assignment; `"A"=1` has plain 0 and is a word.
                const auto eq = word.value.find('=');
                if (eq != std::string::npos && eq > 0 && eq < word.plain &&
                    is_name_start(word.value[0]) &&
                    std::all_of(word.value.begin(), word.value.begin() + static_cast<long>(eq),
                                is_name_char)) {
                    token = next(closer);
                    continue;
                }
            }
            at_start = false;
            words.push_back(std::move(word));
            token = next(closer);
        }
        // Called only once the whole command is read, since a redirection may follow the words, as
        // in `git commit >log`. With no words it records nothing.
        run_command(words, !stdout_redirected && !piped_on);
        return closed;
    }

    // The items of a `case`: each pattern list up to its ")", then commands up to ";;".
    void read_case_items(char closer) {
        while (pos_ < text_.size()) {
            Token token = next(closer);
            if (token.kind == Kind::End)
                return;
            // `esac` where a pattern could stand ends the statement and is consumed here.
            if (token.kind == Kind::Word && token.word.value == "esac")
                return;
            if (token.kind == Kind::Separator)
                continue;
            // The pattern list ends at its ")".
            while (token.kind != Kind::Close && token.kind != Kind::End)
                token = next(closer);
            // The item's commands, up to ";;" or "esac".
            while (pos_ < text_.size()) {
                while (pos_ < text_.size() && (is_blank(text_[pos_]) || text_[pos_] == '\n'))
                    ++pos_;
                if (text_.compare(pos_, 2, ";;") == 0) {
                    pos_ += 2;
                    break;
                }
                // Returns without consuming `esac`; the caller's next token is that word, which it
                // passes over as reserved.
                if (text_.compare(pos_, 4, "esac") == 0)
                    return;
                Token first = next(closer);
                if (first.kind == Kind::End)
                    return;
                if (first.kind == Kind::Word)
                    (void)read_command(std::move(first), closer);
            }
        }
    }

    // One simple command's words: wrappers passed over, shells' scripts read, git's run noted.
    void run_command(std::vector<Word>& words, bool output_kept) {
        std::size_t at = 0;
        // Wrappers can be stacked, as in `sudo env A=1 git commit`, so after each one the next
        // word is examined afresh.
        while (at < words.size()) {
            const std::string_view name = basename_of(words[at].value);
            if (name == "env") {
                ++at;
                while (at < words.size()) {
                    const std::string& w = words[at].value;
                    const bool option = !w.empty() && w.front() == '-';
                    const bool assignment =
                        w.find('=') != std::string::npos && is_name_start(w.front());
                    if (!option && !assignment)
                        break;
                    // For `env -u NAME A=1 git commit` the index goes from 1 to 3, past the option
                    // and its value, then to 4, where `git` stops the loop.
                    at += w == "-u" || w == "-C" || w == "-S" ? 2 : 1;
                }
                continue;
            }
            if (name == "command" || name == "exec" || name == "nohup" || name == "builtin" ||
                name == "time" || name == "nice" || name == "sudo" || name == "timeout") {
                const bool has_value_options = name == "nice" || name == "sudo" || name == "exec";
                const bool takes_duration = name == "timeout";
                ++at;
                while (at < words.size() && !words[at].value.empty() &&
                       words[at].value.front() == '-') {
                    const std::string& w = words[at].value;
                    ++at;
                    if (has_value_options && (w == "-n" || w == "-u" || w == "-g" || w == "-a"))
                        ++at;
                    if (takes_duration && (w == "-s" || w == "-k"))
                        ++at;
                }
                // The duration is an operand and not an option. In `timeout -k 5 30 git commit`
                // the option loop stops at index 3, the `30`, and this step reaches `git` at 4.
                if (takes_duration && at < words.size())
                    ++at;
                continue;
            }
            break;
        }
        // Reached with an empty command, a bare wrapper, or an option whose value is missing,
        // which can leave the index past the end.
        if (at >= words.size())
            return;
        const std::string_view program = basename_of(words[at].value);
        if (program == "bash" || program == "sh" || program == "zsh" || program == "dash" ||
            program == "ksh") {
            bool script = false;
            for (std::size_t i = at + 1; i < words.size(); ++i) {
                const std::string& w = words[i].value;
                if (w == "--")
                    continue;
                // The option name that follows, as in `-o pipefail`, would otherwise be taken for
                // the script.
                if (w == "-o" || w == "+o" || w == "-O" || w == "+O") {
                    ++i;
                    continue;
                }
                if (!w.empty() && (w.front() == '-' || w.front() == '+') && w.rfind("--", 0) != 0) {
                    // The letter may stand in a cluster, as in `bash -lc`. Long options are kept
                    // out by the condition above, so the c in `--norc` does not count.
                    script = script || w.find('c') != std::string::npos;
                    continue;
                }
                if (w.rfind("--", 0) == 0)
                    continue;
                // The first operand is the script only after `-c`; otherwise it names a file,
                // which is not read. Later operands are the script's parameters, so the search
                // ends here either way.
                if (script)
                    read_script(w);
                break;
            }
            return;
        }
        if (program == "eval") {
            // `eval` joins its arguments with blanks and parses the result again, so `eval "git
            // commit" -m x` is read as `git commit -m x`.
            std::string joined;
            for (std::size_t i = at + 1; i < words.size(); ++i) {
                joined += words[i].value;
                joined += ' ';
            }
            read_script(joined);
            return;
        }
        // The mark is looked for in the whole word, not just the base name: `$HOME/bin/git` ends
        // in `git`, but which program it names is unknown.
        if (program != "git" || words[at].value.find('\x01') != std::string::npos)
            return;
        // git's own options before the subcommand; these take the next word as their value.
        static constexpr std::array<std::string_view, 8> WITH_VALUE = {
            "-C",           "-c",           "--git-dir",
            "--work-tree",  "--namespace",  "--super-prefix",
            "--config-env", "--attr-source"};
        std::size_t i = at + 1;
        while (i < words.size() && !words[i].value.empty() && words[i].value.front() == '-') {
            const std::string& w = words[i].value;
            ++i;
            // For `git -C dir -c a=b commit` the index goes from 1 to 3 to 5, the subcommand. The
            // joined form `--git-dir=x` matches no entry and takes only itself.
            if (std::find(WITH_VALUE.begin(), WITH_VALUE.end(), w) != WITH_VALUE.end())
                ++i;
        }
        // git was called without a subcommand, as in `git --version`.
        if (i >= words.size())
            return;
        GitRun run;
        run.subcommand = words[i].value;
        for (std::size_t j = i + 1; j < words.size(); ++j)
            run.args.push_back(words[j].value);
        run.in_loop = loops_ > 0;
        run.output_kept = output_kept;
        // Runs are listed in the order their reading ends. In `git commit -m "$(git log)"` the
        // inner `log` comes first, because the substitution is read while the commit's words are
        // still being gathered.
        runs_.push_back(std::move(run));
    }
};

// Compares whole arguments, so an option with a joined value, such as `--rebase=merges`, is not
// found by its bare name.
bool has_arg(const GitRun& run, std::string_view option) {
    return std::find(run.args.begin(), run.args.end(), option) != run.args.end();
}

// Whether a short option letter stands in the run's options, alone or in a cluster ("-qm"),
// before any letter that takes a value (`values`).
bool has_short(const GitRun& run, char letter, std::string_view values) {
    for (std::size_t i = 0; i < run.args.size(); ++i) {
        const std::string& w = run.args[i];
        // After `--` come paths, which may start with a dash without being options.
        if (w == "--")
            return false;
        if (w.size() < 2 || w[0] != '-' || w[1] == '-')
            continue;
        for (std::size_t k = 1; k < w.size(); ++k) {
            if (w[k] == letter)
                return true;
            // The rest of the cluster is the option's value. With `m` taking one, `-qm` contains
            // the option q, but `-mq` is a message reading "q". If nothing follows the letter, the
            // next argument is the value and is skipped, so `-m -q` does not match either.
            if (values.find(w[k]) != std::string_view::npos) {
                if (k + 1 == w.size())
                    ++i; // the value is the next word
                break;
            }
        }
    }
    return false;
}

// The commit options that take a value.
constexpr std::string_view COMMIT_VALUES = "mFCctu";

// Whether the run prints git's summary line for each commit it makes.
bool prints_summary(const GitRun& run) {
    if (!run.output_kept)
        return false;
    if (run.subcommand == "commit")
        return !has_arg(run, "--quiet") && !has_short(run, 'q', COMMIT_VALUES) &&
               !has_arg(run, "--porcelain");
    // Any other subcommand, such as `merge` or `rebase`, counts as not printing a summary line for
    // each commit.
    return run.subcommand == "cherry-pick" || run.subcommand == "revert";
}

// Whether the run prints the status git's refusal repeats.
bool prints_status(const GitRun& run) {
    return run.subcommand == "status" || (run.subcommand == "commit" && has_arg(run, "--dry-run"));
}

} // namespace

std::vector<GitRun> git_runs(std::string_view command_line) {
    std::vector<GitRun> runs;
    // The reader only borrows `runs` and the text; the runs own their strings, so the result may
    // outlive `command_line`.
    Reader reader(command_line, runs, 0, 0);
    reader.read_list('\0');
    return runs;
}

std::vector<GitRun> git_runs(const std::vector<std::string>& argv) {
    // Each element quoted as one word, so that the list reads as the program it runs sees it.
    std::string line;
    for (const std::string& word : argv) {
        // Quoting also sets each word's plain mark to 0, so an element such as `for` or `A=1` is
        // not read as shell syntax.
        line += '\'';
        for (const char c : word) {
            // A single quote cannot be escaped between single quotes, so the part is closed, an
            // escaped quote added and a new part opened: `it's` becomes `'it'\''s'`.
            if (c == '\'')
                line += "'\\''";
            else
                line += c;
        }
        line += "' ";
    }
    return git_runs(line);
}

// Judges by the command line alone whether the run is one that commits; whether it succeeded or
// had anything to do is not known here.
bool makes_commit(const GitRun& run) {
    const std::string& sub = run.subcommand;
    // Checked for every subcommand first, as these options end an operation in progress, such as a
    // merge or rebase, instead of committing.
    if (has_arg(run, "--abort") || has_arg(run, "--quit"))
        return false;
    if (sub == "commit")
        return !has_arg(run, "--dry-run");
    // The letters m, S and X are treated as taking a value, so an n after one of them in a cluster
    // is not read as `-n`.
    if (sub == "cherry-pick" || sub == "revert")
        return !has_arg(run, "--no-commit") && !has_short(run, 'n', "mSX");
    if (sub == "merge")
        return !has_arg(run, "--no-commit") && !has_arg(run, "--squash");
    if (sub == "rebase")
        return !has_arg(run, "--edit-todo") && !has_arg(run, "--show-current-patch");
    return sub == "am" || sub == "pull";
}

bool rewrites(const GitRun& run) {
    // Keeps rewriting runs a subset of committing ones, so `git commit --amend --dry-run` and `git
    // rebase --abort` do not count.
    if (!makes_commit(run))
        return false;
    if (run.subcommand == "rebase" || run.subcommand == "cherry-pick")
        return true;
    if (run.subcommand == "commit")
        return has_arg(run, "--amend");
    if (run.subcommand == "pull")
        return std::any_of(run.args.begin(), run.args.end(), [](const std::string& w) {
            // Accepts `--rebase` and values such as `--rebase=merges`. A plain prefix test would
            // also accept `--rebase=false`, which asks for a merge.
            return w == "-r" || (w.rfind("--rebase", 0) == 0 && w != "--rebase=false");
        });
    return false;
}

// Folds the runs of one call in order. The order matters for `rewrites_after_commit`; the other
// results are totals over all runs.
CommitCall commit_call(const std::vector<GitRun>& runs) {
    CommitCall call;
    std::size_t making = 0;
    bool all_print = true;
    bool repeats = false;
    bool status = false;
    for (const GitRun& run : runs) {
        // Must precede the skip below, because `git status` and `git commit --dry-run` make no
        // commit and would not be seen after it.
        status = status || prints_status(run);
        if (!makes_commit(run))
            continue;
        // Tested before `commits` is set, or a first rewriting run would count as following
        // itself. `git commit --amend` alone leaves this false; `git commit -m a && git commit
        // --amend` sets it at the second run.
        if (call.commits && rewrites(run))
            call.rewrites_after_commit = true;
        call.commits = true;
        call.rewrites = call.rewrites || rewrites(run);
        ++making;
        // How often a loop goes round is unknown, so a merge inside one sets the count to the
        // maximum. The minimum caps the value before 1 is added, so a count already at SIZE_MAX
        // stays there and does not wrap to 0.
        if (run.subcommand == "merge")
            call.merges =
                run.in_loop ? SIZE_MAX : std::min<std::size_t>(call.merges, SIZE_MAX - 1) + 1;
        repeats = repeats || run.in_loop;
        all_print = all_print && prints_summary(run);
    }
    // `all_print` starts true, so `commits` is needed to rule out a call without commits. A lone
    // `git commit -q` passes by the second condition; adding `git status`, a second quiet commit
    // or a loop around it makes the result false.
    call.refusal_tells = call.commits && (all_print || (making == 1 && !repeats && !status));
    return call;
}

} // namespace korvid::git_calls
