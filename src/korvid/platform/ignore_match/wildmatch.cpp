// git's wildmatch algorithm (the matching behind ignore files), on NUL-terminated copies.
// Git backtracks through every way a run of "**/" can split a path, which takes exponential
// time on patterns such as "**/**/**/…/b". A run of "**/" groups matches what one matches, so
// it is matched as one; and the outcome of matching the pattern from one position against the
// text from another never changes, so once a match has recursed more than a few times the
// outcomes are remembered and each pair of positions is tried once. The answers stay git's own.

#include "korvid/platform/ignore_match/ignore_match.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace korvid::ignore_match {

namespace {

enum Outcome { MATCH = 0, NOMATCH = 1, ABORT_ALL = -1, ABORT_TO_STARSTAR = -2 };

using uchar = unsigned char;

bool is_glob_special(uchar c) {
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

bool class_equals(const uchar* s, long length, const char* name) {
    return static_cast<long>(std::strlen(name)) == length &&
           std::strncmp(reinterpret_cast<const char*>(s), name, static_cast<size_t>(length)) == 0;
}

// -1 for an unknown class name, else whether `c` belongs to the class.
int in_named_class(const uchar* s, long length, uchar c) {
    if (class_equals(s, length, "alnum"))
        return std::isalnum(c) != 0;
    if (class_equals(s, length, "alpha"))
        return std::isalpha(c) != 0;
    if (class_equals(s, length, "blank"))
        return c == ' ' || c == '\t';
    if (class_equals(s, length, "cntrl"))
        return std::iscntrl(c) != 0;
    if (class_equals(s, length, "digit"))
        return std::isdigit(c) != 0;
    if (class_equals(s, length, "graph"))
        return std::isgraph(c) != 0;
    if (class_equals(s, length, "lower"))
        return std::islower(c) != 0;
    if (class_equals(s, length, "print"))
        return std::isprint(c) != 0;
    if (class_equals(s, length, "punct"))
        return std::ispunct(c) != 0;
    if (class_equals(s, length, "space"))
        return std::isspace(c) != 0;
    if (class_equals(s, length, "upper"))
        return std::isupper(c) != 0;
    if (class_equals(s, length, "xdigit"))
        return std::isxdigit(c) != 0;
    return -1;
}

// A bracket expression at *pp (just past "["); advances *pp to its closing "]".
int match_class(const uchar*& p, uchar t_ch, bool pathname) {
    uchar p_ch = *++p;
    if (p_ch == '^')
        p_ch = '!';
    const bool negated = p_ch == '!';
    if (negated)
        p_ch = *++p;
    uchar prev_ch = 0;
    bool matched = false;
    do {
        if (!p_ch)
            return ABORT_ALL;
        if (p_ch == '\\') {
            p_ch = *++p;
            if (!p_ch)
                return ABORT_ALL;
            if (t_ch == p_ch)
                matched = true;
        } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
            p_ch = *++p;
            if (p_ch == '\\') {
                p_ch = *++p;
                if (!p_ch)
                    return ABORT_ALL;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch)
                matched = true;
            p_ch = 0;
        } else if (p_ch == '[' && p[1] == ':') {
            const uchar* s = p += 2;
            for (; (p_ch = *p) && p_ch != ']'; p++) {
            }
            if (!p_ch)
                return ABORT_ALL;
            const long length = p - s - 1;
            if (length < 0 || p[-1] != ':') {
                // No ":]": an ordinary "[" in the set.
                p = s - 2;
                p_ch = '[';
                if (t_ch == p_ch)
                    matched = true;
                continue;
            }
            const int in = in_named_class(s, length, t_ch);
            if (in < 0)
                return ABORT_ALL;
            if (in)
                matched = true;
            p_ch = 0;
        } else if (t_ch == p_ch) {
            matched = true;
        }
    } while (prev_ch = p_ch, (p_ch = *++p) != ']');
    if (matched == negated || (pathname && t_ch == '/'))
        return NOMATCH;
    return MATCH;
}

// One match of a pattern against a text, both NUL-terminated.
class Wild {
  public:
    Wild(std::string_view pattern, std::string_view text, bool pathname)
        : pattern_(pattern), text_(text), pathname_(pathname) {}

    bool matches() { return dowild(start(pattern_), start(text_)) == MATCH; }

  private:
    // Plain recursion is cheaper for the usual few calls; past this many, outcomes are kept.
    static constexpr std::size_t REMEMBER_AFTER = 64;

    static const uchar* start(const std::string& s) {
        return reinterpret_cast<const uchar*>(s.c_str());
    }

    int recurse(const uchar* p, const uchar* text) {
        if (known_.empty()) {
            if (++calls_ <= REMEMBER_AFTER)
                return dowild(p, text);
            known_.assign((pattern_.size() + 1) * (text_.size() + 1), 0);
        }
        const std::size_t slot =
            static_cast<std::size_t>(p - start(pattern_)) * (text_.size() + 1) +
            static_cast<std::size_t>(text - start(text_));
        if (known_[slot] != 0)
            return known_[slot] - OFFSET;
        const int outcome = dowild(p, text);
        known_[slot] = static_cast<std::int8_t>(outcome + OFFSET);
        return outcome;
    }

    int match_star(const uchar*& p, const uchar*& text, const uchar* pattern);
    int dowild(const uchar* p, const uchar* text);

    // Outcomes run from -2 to 1; kept shifted so that 0 means not yet known.
    static constexpr int OFFSET = 4;

    std::string pattern_;
    std::string text_;
    bool pathname_;
    std::size_t calls_ = 0;
    std::vector<std::int8_t> known_;
};

int Wild::match_star(const uchar*& p, const uchar*& text, const uchar* pattern) {
    bool match_slash;
    uchar t_ch = *text;
    if (*++p == '*') {
        const uchar* prev_p = p - 2;
        while (*++p == '*') {
        }
        if ((prev_p < pattern || *prev_p == '/') &&
            (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            // "**/**/" matches what "**/" matches: the groups after the first are passed over,
            // or each would try every split of the path again.
            while (p[0] == '/' && p[1] == '*' && p[2] == '*') {
                const uchar* next = p + 1;
                while (*next == '*')
                    ++next;
                if (*next != '/')
                    break;
                p = next;
            }
            // "**/" may match no directory at all.
            if (p[0] == '/' && recurse(p + 1, text) == MATCH)
                return MATCH;
            match_slash = true;
        } else {
            match_slash = !pathname_;
        }
    } else {
        match_slash = !pathname_;
    }
    if (*p == '\0') {
        if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/'))
            return NOMATCH;
        return MATCH;
    }
    if (!match_slash && *p == '/') {
        const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
        if (!slash)
            return NOMATCH;
        text = reinterpret_cast<const uchar*>(slash);
        return -3; // go on with the outer loop at the slash
    }
    while (true) {
        if (t_ch == '\0')
            break;
        if (!is_glob_special(*p)) {
            const uchar p_ch = *p;
            while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
                if (t_ch == p_ch)
                    break;
                text++;
            }
            if (t_ch != p_ch)
                return NOMATCH;
        }
        const int matched = recurse(p, text);
        if (matched != NOMATCH) {
            if (!match_slash || matched != ABORT_TO_STARSTAR)
                return matched;
        } else if (!match_slash && t_ch == '/') {
            return ABORT_TO_STARSTAR;
        }
        t_ch = *++text;
    }
    return ABORT_ALL;
}

int Wild::dowild(const uchar* p, const uchar* text) {
    const uchar* pattern = p;
    for (uchar p_ch; (p_ch = *p) != '\0'; text++, p++) {
        const uchar t_ch = *text;
        if (t_ch == '\0' && p_ch != '*')
            return ABORT_ALL;
        switch (p_ch) {
        case '\\':
            p_ch = *++p;
            if (t_ch != p_ch)
                return NOMATCH;
            continue;
        case '?':
            if (pathname_ && t_ch == '/')
                return NOMATCH;
            continue;
        case '*': {
            const int outcome = match_star(p, text, pattern);
            if (outcome == -3)
                continue;
            return outcome;
        }
        case '[': {
            const int outcome = match_class(p, t_ch, pathname_);
            if (outcome != MATCH)
                return outcome;
            continue;
        }
        default:
            if (t_ch != p_ch)
                return NOMATCH;
            continue;
        }
    }
    return *text ? NOMATCH : MATCH;
}

} // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    return Wild(pattern, text, pathname).matches();
}

bool is_well_formed(std::string_view glob) {
    const std::string g(glob);
    const auto* p = reinterpret_cast<const uchar*>(g.c_str());
    for (; *p; ++p) {
        if (*p == '\\') {
            if (!*++p)
                return false;
        } else if (*p == '[') {
            // Try the class against a character no real path holds; only its shape matters.
            if (match_class(p, 0x01, false) == ABORT_ALL)
                return false;
        }
    }
    return true;
}

} // namespace korvid::ignore_match
