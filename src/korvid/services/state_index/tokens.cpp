// Word stems of a text, and the facts of elements that share enough of them with it.

#include "korvid/services/state_index/state_index.hpp"

#include "korvid/support/text/text.hpp"

#include <unordered_set>

namespace korvid::state_index {

namespace {

// Compared with whole lower-cased words before stemming, so an entry must be lower case and made
// of letters and digits alone. An inflected form that is not listed passes: "file" is dropped,
// "files" is not.
constexpr std::string_view STOP_WORDS[] = {
    "the",    "and",    "for",   "this",   "that",   "with",   "from",   "into",   "have",
    "has",    "are",    "was",   "were",   "been",   "will",   "can",    "should", "would",
    "not",    "but",    "also",  "use",    "used",   "using",  "all",    "each",   "when",
    "which",  "where",  "what",  "how",    "who",    "other",  "than",   "then",   "only",
    "just",   "more",   "most",  "some",   "any",    "every",  "such",   "both",   "same",
    "does",   "did",    "may",   "might",  "must",   "need",   "take",   "make",   "like",
    "over",   "well",   "still", "back",   "add",    "get",    "set",    "new",    "val",
    "key",    "type",   "list",  "dict",   "str",    "int",    "def",    "cls",    "self",
    "null",   "true",   "false", "none",   "return", "import", "class",  "file",   "path",
    "data",   "item",   "value", "name",   "test",   "base",   "util",   "main",   "func",
    "init",   "run",    "log",   "err",    "res",    "req",    "ctx",    "obj",    "var",
    "config", "output", "input", "result", "update", "create", "delete", "handle", "build",
    "load",   "save",   "read",  "write",  "send",   "fetch"};

// Order matters, because stem takes the first suffix that fits: a longer ending must stand before
// any shorter one it ends with. With "ent" ahead of "ment", "deployment" would give "deploym"
// instead of "deploy".
constexpr std::string_view STEM_SUFFIXES[] = {
    "ation", "ment", "ness", "ible", "able", "tion", "sion", "ence", "ance", "ious",
    "eous",  "ling", "ful",  "ing",  "ity",  "ous",  "ive",  "ism",  "ist",  "ise",
    "ize",   "ant",  "ent",  "ory",  "ary",  "ly",   "ed",   "er",   "es",   "al"};

// The shortest word tokenize keeps.
constexpr std::size_t MIN_WORD_LEN = 3;

bool is_stop_word(std::string_view word) {
    // Built on the first call and kept; the views stay valid because they point at string
    // literals.
    static const std::unordered_set<std::string_view> words(std::begin(STOP_WORDS),
                                                            std::end(STOP_WORDS));
    return words.contains(word);
}

// Upper-case letters are not covered, so the text must be lower-cased first. Underscores and every
// byte outside ASCII separate words.
bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

} // namespace

namespace detail {

// Removes at most one suffix. One that would leave fewer than MIN_STEM_LEN characters is passed
// over, and a shorter one further down may still fit: were the minimum 3, "cement" would keep
// "ment" (2 left) but lose "ent", giving "cem". The subtraction cannot wrap, since ends_with is
// tested first.
std::string stem(std::string_view token) {
    for (const auto suffix : STEM_SUFFIXES)
        if (token.ends_with(suffix) && token.size() - suffix.size() >= MIN_STEM_LEN)
            return std::string(token.substr(0, token.size() - suffix.size()));
    return std::string(token);
}

} // namespace detail

// "Retry the DB_lock" splits into "retry", "the", "db" and "lock"; "the" is a stop word and "db"
// is too short, which leaves "retry" and "lock".
TokenSet tokenize(std::string_view text) {
    TokenSet tokens;
    if (text.empty())
        return tokens;
    // Lower-cased first: the few characters whose lower form is an ASCII letter join words.
    const std::string lowered = text::lower(text);
    const std::string_view view(lowered);
    std::size_t pos = 0;
    while (pos < view.size()) {
        while (pos < view.size() && !is_token_char(view[pos]))
            ++pos;
        const std::size_t start = pos;
        while (pos < view.size() && is_token_char(view[pos]))
            ++pos;
        // Text that ends in separators gives an empty word here, which the length test drops.
        const std::string_view word = view.substr(start, pos - start);
        if (word.size() >= MIN_WORD_LEN && !is_stop_word(word))
            tokens.insert(detail::stem(word));
    }
    return tokens;
}

// The source tokens must come from tokenize too, or their stems will not line up with those of the
// facts. A path without a relevant fact gets no entry, so a caller never meets an empty list.
RelevantFacts filter_facts_by_tokens(const TokenSet& source_tokens,
                                     const std::vector<std::string>& dot_paths,
                                     const Json* state_data) {
    RelevantFacts result;
    if (source_tokens.empty() || dot_paths.empty() || state_data == nullptr ||
        json::is_falsy(*state_data))
        return result;
    for (const auto& dot_path : dot_paths) {
        // A path listed twice is worked out once if its first pass found something.
        if (result.contains(dot_path))
            continue;
        const Json* entry = resolve_dot_path(*state_data, dot_path);
        if (entry == nullptr || !entry->is_object())
            continue;
        const auto facts = entry->find("facts");
        if (facts == entry->end() || !facts->is_array())
            continue;
        std::vector<std::string> relevant;
        for (const auto& fact : *facts) {
            if (!fact.is_string())
                continue;
            std::size_t shared = 0;
            for (const auto& token : tokenize(fact.get_ref<const std::string&>()))
                shared += source_tokens.contains(token) ? 1 : 0;
            // Facts are kept whole and in their stored order; the overlap decides only whether one
            // is in.
            if (shared >= MIN_FACT_OVERLAP)
                relevant.push_back(fact.get<std::string>());
        }
        if (!relevant.empty())
            result.insert_or_assign(dot_path, std::move(relevant));
    }
    return result;
}

} // namespace korvid::state_index
