#pragma once
// The tokens of a shell command line: words as the shell leaves them once quotes are removed,
// and the operators between them. The tokenizer knows only the lexical rules; the commands
// that substitutions, backquotes and heredoc bodies hold are handed to the reader that drives
// it (`Nested`), so that one reading of the text serves both and nothing is read twice.
//
// Every construct that nests, here and in the reader, counts toward one depth (`Depth`):
// a hostile line must exhaust neither the stack nor the time.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::git_calls::detail {

// Nesting beyond this is not read.
inline constexpr int DEEPEST = 16;

// The depth of the nesting being read, shared by every reader and tokenizer of one line.
struct Depth {
    int now = 0;
};

// One level deeper for as long as it lives; false when that is past DEEPEST.
class Nest {
  public:
    explicit Nest(Depth& depth) noexcept : depth_(depth) { ++depth_.now; }
    ~Nest() { --depth_.now; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    [[nodiscard]] explicit operator bool() const noexcept { return depth_.now <= DEEPEST; }

  private:
    Depth& depth_;
};

// Marks a part of a word whose value the shell computes when it runs.
inline constexpr char COMPUTED = '\x01';

struct Word {
    std::string value;
    // Where quoting or an expansion first changed the value (value.size() when none did):
    // only the plain part before it can be an assignment's name or a reserved word.
    std::size_t plain = 0;
    // A word that is a process substitution `<(...)` alone: what its commands print, as far as
    // the line tells (a shell given it as its script reads that).
    std::shared_ptr<const std::string> fed{};
    [[nodiscard]] bool plain_whole() const noexcept { return plain >= value.size(); }
    [[nodiscard]] bool computed() const noexcept {
        return value.find(COMPUTED) != std::string::npos;
    }
};

// Separator: ";" "&" "&&" "||" "\n" ";;" ";&" ";;&" (op tells which). Redirect: the operator
// (op), its fd (when digits stood right before it) in `word`.
enum class Kind { Word, Separator, Pipe, Redirect, Open, Close, End };

struct Token {
    Kind kind = Kind::End;
    Word word;
    std::string op;
    std::size_t start = 0; // where it starts in the text
};

class Tokenizer;

// What the tokenizer hands back to its reader.
class Nested {
  public:
    virtual ~Nested() = default;
    // A "$(", "<(" or ">(" at the tokenizer's place: the reader reads commands up to the ")";
    // for a "<(" (`feeds`), it gives back what they print, where the line tells.
    virtual std::shared_ptr<const std::string> substitution(Tokenizer& tokens, bool feeds) = 0;
    // A backquoted substitution's body, its escapes removed.
    virtual void backquoted(std::string_view body) = 0;
    // The body of a heredoc the reader asked for (`Tokenizer::heredoc` with `script`).
    virtual void heredoc_body(std::string_view body, std::size_t tag) = 0;
};

class Tokenizer {
  public:
    Tokenizer(std::string_view text, Nested& nested, Depth& depth) noexcept
        : text_(text), nested_(&nested), depth_(depth) {}

    // The next token; after the end, End again.
    [[nodiscard]] Token next();
    // A heredoc whose body starts after the next line break: passed over, or handed to
    // Nested::heredoc_body with `tag` when `script`.
    void heredoc(std::string delimiter, bool strip_tabs, bool script, std::size_t tag);
    // Asks for the body of the heredoc registered with `tag`, still unread, to be handed back.
    void want_body(std::size_t tag) noexcept;
    // Gives up on the rest of the text (nesting past DEEPEST).
    void abandon() noexcept { pos_ = text_.size(); }

    [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
    [[nodiscard]] std::string_view text() const noexcept { return text_; }
    [[nodiscard]] Depth& depth() noexcept { return depth_; }

  private:
    struct Heredoc {
        std::string delimiter;
        bool strip = false;
        bool script = false;
        std::size_t tag = 0;
    };

    std::string_view text_;
    Nested* nested_;
    Depth& depth_;
    std::size_t pos_ = 0;
    std::vector<Heredoc> heredocs_;
    bool bodies_due_ = false; // a line break was read: the heredocs' bodies follow

    void read_heredocs();
    Word read_word();
    Token redirect(Word fd);
    bool expansion(Word& word);
    void dollar(Word& word);
    void braced(Word& word);
    void arithmetic(Word& word, std::size_t close);
    void substitution(Word& word, bool feeds);
    void backquoted(Word& word);
    void double_quoted(Word& word);
    void ansi_quoted(Word& word);
    void single_quoted(Word& word);
    [[nodiscard]] std::size_t arithmetic_end(std::size_t from) const noexcept;
};

} // namespace korvid::git_calls::detail
