// The shell's lexical rules, as bash applies them to a command line. The tokenizer never fails:
// text left open (a quote, a substitution) runs to the end of the line.

#include "korvid/agents/git_calls/tokens.hpp"

#include <algorithm>

namespace korvid::git_calls::detail {

namespace {

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r';
}

// A character that ends an unquoted word.
bool ends_word(char c) noexcept {
    return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
           c == '<' || c == '>';
}

bool is_name_start(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_name_char(char c) noexcept {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

void mark_computed(Word& word) {
    word.plain = std::min(word.plain, word.value.size());
    word.value += COMPUTED;
}

} // namespace

void Tokenizer::heredoc(std::string delimiter, bool strip_tabs, bool script, std::size_t tag) {
    heredocs_.push_back({std::move(delimiter), strip_tabs, script, tag});
}

void Tokenizer::want_body(std::size_t tag) noexcept {
    for (auto it = heredocs_.rbegin(); it != heredocs_.rend(); ++it) {
        if (it->tag == tag) {
            it->script = true;
            return;
        }
    }
}

// The bodies of the heredocs of the line just ended, each up to its delimiter line.
void Tokenizer::read_heredocs() {
    // Taken out first: a body read as a script may itself stand on this text's lines.
    std::vector<Heredoc> pending;
    pending.swap(heredocs_);
    for (const Heredoc& doc : pending) {
        const std::size_t start = pos_;
        std::size_t body_end = text_.size();
        while (pos_ < text_.size()) {
            std::size_t end = text_.find('\n', pos_);
            if (end == std::string_view::npos)
                end = text_.size();
            std::string_view line = text_.substr(pos_, end - pos_);
            const std::size_t line_start = pos_;
            pos_ = std::min(end + 1, text_.size());
            if (doc.strip)
                line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line == doc.delimiter) {
                body_end = line_start;
                break;
            }
        }
        if (doc.script)
            nested_->heredoc_body(text_.substr(start, body_end - start), doc.tag);
    }
}

// `$((` at pos_ (on the "$"): where the arithmetic's closing "))" starts, or npos when the
// parentheses close otherwise, as in "$((cmd) )", which bash reads as a substitution of a
// subshell.
std::size_t Tokenizer::arithmetic_end(std::size_t from) const noexcept {
    int open = 1;
    for (std::size_t at = from; at < text_.size(); ++at) {
        const char c = text_[at];
        if (c == '\\') {
            ++at;
        } else if (c == '\'' || c == '"') {
            const std::size_t close = text_.find(c, at + 1);
            if (close == std::string_view::npos)
                return std::string_view::npos;
            at = close;
        } else if (c == '(') {
            ++open;
        } else if (c == ')' && --open == 0) {
            return at + 1 < text_.size() && text_[at + 1] == ')' ? at : std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

// An arithmetic expansion's body, up to `close`: its substitutions run.
void Tokenizer::arithmetic(Word& word, std::size_t close) {
    const Nest nest(depth_);
    if (!nest) {
        abandon();
        return;
    }
    while (pos_ < close) {
        if (!expansion(word))
            ++pos_;
    }
    pos_ = std::min(std::max(pos_, close + 2), text_.size());
    mark_computed(word);
}

// `${...}` at pos_ (past the "${"): its words are expanded, substitutions among them.
void Tokenizer::braced(Word& word) {
    const Nest nest(depth_);
    if (!nest) {
        abandon();
        return;
    }
    int open = 0;
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '\\') {
            pos_ += 2;
        } else if (c == '\'') {
            Word ignored;
            single_quoted(ignored);
        } else if (c == '"') {
            ++pos_;
            double_quoted(word);
        } else if (expansion(word)) {
            continue;
        } else if (c == '{') {
            ++open;
            ++pos_;
        } else if (c == '}' && open-- == 0) {
            ++pos_;
            break;
        } else {
            ++pos_;
        }
    }
    pos_ = std::min(pos_, text_.size());
    mark_computed(word);
}

// `$(`, `<(` or `>(` at pos_ (past the opener): the reader reads its commands; its value is not
// known. A `<(` that starts the word keeps what its commands print, for a shell that reads it.
void Tokenizer::substitution(Word& word, bool feeds) {
    const Nest nest(depth_);
    const bool whole = feeds && word.value.empty();
    if (!nest) {
        abandon();
    } else {
        auto printed = nested_->substitution(*this, whole);
        if (whole)
            word.fed = std::move(printed);
    }
    mark_computed(word);
}

// A backquoted substitution at pos_ (past the opening quote).
void Tokenizer::backquoted(Word& word) {
    std::string body;
    while (pos_ < text_.size() && text_[pos_] != '`') {
        if (text_[pos_] == '\\' && pos_ + 1 < text_.size() &&
            std::string_view("`\\$").find(text_[pos_ + 1]) != std::string_view::npos)
            ++pos_;
        body += text_[pos_++];
    }
    if (pos_ < text_.size())
        ++pos_;
    const Nest nest(depth_);
    if (nest)
        nested_->backquoted(body);
    mark_computed(word);
}

// An expansion at pos_, "$..." or a backquote, read into `word`; false when none starts there.
bool Tokenizer::expansion(Word& word) {
    if (text_[pos_] == '$') {
        dollar(word);
        return true;
    }
    if (text_[pos_] == '`') {
        ++pos_;
        backquoted(word);
        return true;
    }
    return false;
}

// `$...` at pos_ (on the "$"): a parameter, arithmetic or a command substitution.
void Tokenizer::dollar(Word& word) {
    const char after = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
    if (after == '(' && pos_ + 2 < text_.size() && text_[pos_ + 2] == '(') {
        const std::size_t close = arithmetic_end(pos_ + 3);
        if (close != std::string_view::npos) {
            pos_ += 3;
            arithmetic(word, close);
            return;
        }
    }
    if (after == '(') {
        pos_ += 2;
        substitution(word, false);
        return;
    }
    if (after == '{') {
        pos_ += 2;
        braced(word);
        return;
    }
    if (is_name_start(after) ||
        std::string_view("0123456789@*#?$!-").find(after) != std::string_view::npos) {
        ++pos_;
        if (is_name_start(after)) {
            while (pos_ < text_.size() && is_name_char(text_[pos_]))
                ++pos_;
        } else {
            ++pos_;
        }
        mark_computed(word);
        return;
    }
    word.value += '$';
    ++pos_;
}

// A double-quoted part at pos_ (past the opening quote).
void Tokenizer::double_quoted(Word& word) {
    while (pos_ < text_.size() && text_[pos_] != '"') {
        const char c = text_[pos_];
        if (c == '\\' && pos_ + 1 < text_.size() &&
            std::string_view("$`\"\\\n").find(text_[pos_ + 1]) != std::string_view::npos) {
            if (text_[pos_ + 1] != '\n')
                word.value += text_[pos_ + 1];
            pos_ += 2;
        } else if (!expansion(word)) {
            word.value += c;
            ++pos_;
        }
    }
    if (pos_ < text_.size())
        ++pos_;
}

// A single-quoted part at pos_ (on the quote).
void Tokenizer::single_quoted(Word& word) {
    const auto close = text_.find('\'', pos_ + 1);
    const std::size_t end = close == std::string_view::npos ? text_.size() : close;
    word.value.append(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = std::min(end + 1, text_.size());
}

// An ANSI-C quoted part at pos_ (past "$'").
void Tokenizer::ansi_quoted(Word& word) {
    while (pos_ < text_.size() && text_[pos_] != '\'') {
        if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) {
            const char e = text_[pos_ + 1];
            word.value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            pos_ += 2;
        } else {
            word.value += text_[pos_++];
        }
    }
    if (pos_ < text_.size())
        ++pos_;
}

Word Tokenizer::read_word() {
    Word word;
    word.plain = std::string::npos;
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        // A process substitution, "<(" or ">(", runs its commands as a substitution does.
        if ((c == '<' || c == '>') && pos_ + 1 < text_.size() && text_[pos_ + 1] == '(') {
            pos_ += 2;
            substitution(word, c == '<');
            continue;
        }
        if (ends_word(c))
            break;
        if (c == '\'') {
            word.plain = std::min(word.plain, word.value.size());
            single_quoted(word);
        } else if (c == '"') {
            word.plain = std::min(word.plain, word.value.size());
            ++pos_;
            double_quoted(word);
        } else if (c == '\\') {
            word.plain = std::min(word.plain, word.value.size());
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n')
                word.value += text_[pos_ + 1];
            pos_ += 2;
        } else if (c == '$' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
            word.plain = std::min(word.plain, word.value.size());
            pos_ += 2;
            ansi_quoted(word);
        } else if (!expansion(word)) {
            word.value += c;
            ++pos_;
        }
    }
    pos_ = std::min(pos_, text_.size());
    if (word.plain == std::string::npos)
        word.plain = word.value.size();
    // Text after the substitution makes the word another file's name.
    if (word.fed && word.value != std::string_view(&COMPUTED, 1))
        word.fed.reset();
    return word;
}

Token Tokenizer::next() {
    if (bodies_due_) {
        bodies_due_ = false;
        read_heredocs();
    }
    while (true) {
        while (pos_ < text_.size() && is_blank(text_[pos_]))
            ++pos_;
        if (pos_ >= text_.size())
            return Token{Kind::End, {}, {}, text_.size()};
        const char c = text_[pos_];
        const char after = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
        if (c == '\\' && after == '\n') {
            pos_ += 2;
            continue;
        }
        if (c == '#') {
            while (pos_ < text_.size() && text_[pos_] != '\n')
                ++pos_;
            continue;
        }
        Token token;
        token.start = pos_;
        if (c == '\n') {
            // The bodies are read when the next token is asked for: the reader first ends the
            // command before the line break, and so knows which bodies are scripts.
            ++pos_;
            bodies_due_ = true;
            token.kind = Kind::Separator;
            token.op = "\n";
            return token;
        }
        if (c == '&' && after == '>') {
            token.kind = Kind::Redirect;
            pos_ += 2;
            token.op = "&>";
            if (pos_ < text_.size() && text_[pos_] == '>') {
                ++pos_;
                token.op = "&>>";
            }
            return token;
        }
        if (c == ';' || c == '&' || c == '|') {
            std::size_t length = after == c || (c == '|' && after == '&') ? 2 : 1;
            // A case item's ";&" and ";;&" end it as ";;" does.
            if (c == ';' && after == '&')
                length = 2;
            if (c == ';' && after == ';' && pos_ + 2 < text_.size() && text_[pos_ + 2] == '&')
                length = 3;
            token.op = std::string(text_.substr(pos_, length));
            pos_ += length;
            token.kind = token.op == "|" || token.op == "|&" ? Kind::Pipe : Kind::Separator;
            return token;
        }
        if (c == '(' || c == ')') {
            ++pos_;
            token.kind = c == '(' ? Kind::Open : Kind::Close;
            return token;
        }
        if ((c == '<' || c == '>') && after != '(') {
            token = redirect({});
            token.start = pos_ - token.op.size();
            return token;
        }
        token.kind = Kind::Word;
        token.word = read_word();
        // Digits right before a redirection name the fd it redirects.
        const std::string& value = token.word.value;
        if (!value.empty() && token.word.plain_whole() && pos_ < text_.size() &&
            (text_[pos_] == '<' || text_[pos_] == '>') &&
            !(pos_ + 1 < text_.size() && text_[pos_ + 1] == '(') &&
            std::all_of(value.begin(), value.end(), [](char d) { return d >= '0' && d <= '9'; })) {
            const std::size_t start = token.start;
            token = redirect(std::move(token.word));
            token.start = start;
        }
        return token;
    }
}

// The redirection operator at pos_, for the fd `fd` names (empty: the operator's own).
Token Tokenizer::redirect(Word fd) {
    Token token;
    token.kind = Kind::Redirect;
    token.word = std::move(fd);
    std::size_t length = 1;
    while (pos_ + length < text_.size() && length < 3 &&
           std::string_view("<>&|-").find(text_[pos_ + length]) != std::string_view::npos)
        ++length;
    token.op = std::string(text_.substr(pos_, length));
    pos_ += length;
    return token;
}

} // namespace korvid::git_calls::detail
