// The canonical form of a ledger line taken from its own bytes. A line the writer produced is
// already compact and ASCII-escaped; only its key order differs from the hashed form. Moving
// the members of each object into order reproduces the canonical text without building a
// record and writing it out again.
//
// The reader vouches only for text whose every token it writes back unchanged: printable
// ASCII strings with the writer's own escapes, integers of at most 18 digits, the three words,
// no blanks, keys without escapes and never repeated. Anything else (floats, other escapes,
// deep nesting, a line that is not JSON at all) is declined, and the caller parses the line
// and writes it out as before.

#include "korvid/services/process_ledger/process_ledger.hpp"

#include "korvid/support/text/text.hpp"

#include <algorithm>

namespace korvid::process_ledger::detail {
namespace {

// Deeper records are declined (the full reader still takes them).
constexpr int MAX_DEPTH = 64;
// Eighteen digits always fit a signed 64-bit integer, so the number reads back as written.
constexpr std::size_t MAX_DIGITS = 18;

bool is_lower_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

bool LineCanon::read(std::string_view line) {
    s_ = line;
    pos_ = 0;
    out_.clear();
    members_.clear();
    scratch_.clear();
    seq = prev_hash = hash = std::nullopt;
    if (s_.empty() || s_.front() != '{')
        return false;
    return object(1, true) && pos_ == s_.size();
}

bool LineCanon::value(int depth) {
    if (pos_ >= s_.size())
        return false;
    switch (s_[pos_]) {
    case '{':
        return object(depth + 1, false);
    case '[':
        return array(depth + 1);
    case '"':
        return string_value();
    case 't':
        return word("true");
    case 'f':
        return word("false");
    case 'n':
        return word("null");
    default:
        return number();
    }
}

bool LineCanon::word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w)
        return false;
    out_.append(w);
    pos_ += w.size();
    return true;
}

bool LineCanon::number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-')
        ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
        ++pos_;
    const std::size_t count = pos_ - digits;
    if (count == 0 || count > MAX_DIGITS)
        return false;
    // A leading zero, "-0" (read back as 0), a fraction or an exponent: not as written.
    if (s_[digits] == '0' && (count > 1 || digits > start))
        return false;
    if (pos_ >= s_.size() || (s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ']'))
        return false;
    out_.append(s_.substr(start, pos_ - start));
    return true;
}

// One escape as the writer would write the character it stands for.
bool LineCanon::escape_as_written(std::size_t at) const {
    switch (s_[at]) {
    case '"':
    case '\\':
    case 'n':
    case 'r':
    case 't':
    case 'b':
    case 'f':
        return true;
    case 'u':
        break;
    default:
        return false; // "\/" is read as "/", which the writer leaves bare
    }
    if (at + 5 > s_.size())
        return false;
    unsigned unit = 0;
    for (std::size_t k = 1; k <= 4; ++k) {
        if (!is_lower_hex(s_[at + k]))
            return false;
        unit = unit * 16 + static_cast<unsigned>(text::hex_digit_value(s_[at + k]));
    }
    if (unit < 0x20)
        return unit != '\b' && unit != '\t' && unit != '\n' && unit != '\f' && unit != '\r';
    if (unit < 0x7F)
        return false;
    // Surrogates (pairs and lone halves) are left to the full reader.
    return unit < 0xD800 || unit > 0xDFFF;
}

// The string's span with its quotes; false when the writer would write it otherwise.
bool LineCanon::string_token(std::string_view& token, bool& escaped) {
    const std::size_t start = pos_++;
    escaped = false;
    while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"') {
            ++pos_;
            token = s_.substr(start, pos_ - start);
            return true;
        }
        if (c < 0x20 || c >= 0x7F)
            return false;
        if (c == '\\') {
            if (pos_ + 1 >= s_.size() || !escape_as_written(pos_ + 1))
                return false;
            escaped = true;
            pos_ += s_[pos_ + 1] == 'u' ? 6 : 2;
            continue;
        }
        ++pos_;
    }
    return false;
}

bool LineCanon::string_value() {
    std::string_view token;
    bool escaped = false;
    if (!string_token(token, escaped))
        return false;
    out_.append(token);
    return true;
}

bool LineCanon::array(int depth) {
    if (depth > MAX_DEPTH)
        return false;
    out_ += '[';
    ++pos_;
    if (pos_ < s_.size() && s_[pos_] == ']') {
        out_ += ']';
        ++pos_;
        return true;
    }
    while (true) {
        if (!value(depth))
            return false;
        if (pos_ >= s_.size())
            return false;
        const char c = s_[pos_++];
        if (c == ']') {
            out_ += ']';
            return true;
        }
        if (c != ',')
            return false;
        out_ += ',';
    }
}

bool LineCanon::object(int depth, bool top) {
    if (depth > MAX_DEPTH)
        return false;
    ++pos_; // '{'
    const std::size_t base = out_.size();
    const std::size_t first = members_.size();
    if (pos_ < s_.size() && s_[pos_] == '}') {
        out_ += "{}";
        ++pos_;
        return true;
    }
    while (true) {
        if (pos_ >= s_.size() || s_[pos_] != '"')
            return false;
        std::string_view key;
        bool escaped = false;
        if (!string_token(key, escaped) || escaped)
            return false;
        if (pos_ >= s_.size() || s_[pos_] != ':')
            return false;
        ++pos_;
        key = key.substr(1, key.size() - 2);
        const std::size_t begin = out_.size();
        const std::size_t source = pos_;
        if (top && key == "hash") {
            // Left out of the hashed form; kept aside for the comparison.
            std::string_view token;
            if (pos_ >= s_.size() || s_[pos_] != '"' || !string_token(token, escaped))
                return false;
            if (hash)
                return false; // a repeated key
            hash = token;
        } else {
            out_ += '"';
            out_.append(key);
            out_ += "\":";
            if (!value(depth))
                return false;
            // Every value is written as it stands, so its text is also the line's.
            if (top && key == "seq")
                seq = s_.substr(source, pos_ - source);
            else if (top && key == "prev_hash")
                prev_hash = s_.substr(source, pos_ - source);
            members_.push_back({key, begin, out_.size()});
        }
        if (pos_ >= s_.size())
            return false;
        const char c = s_[pos_++];
        if (c == '}')
            break;
        if (c != ',')
            return false;
    }
    return close(base, first);
}

// Lays the members written since `base` out in key order, with the braces and commas.
bool LineCanon::close(std::size_t base, std::size_t first) {
    const auto from = members_.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(from, members_.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    for (auto it = from; it != members_.end(); ++it)
        if (it + 1 != members_.end() && it->key == (it + 1)->key)
            return false; // a repeated key: the reader keeps only the last value
    const std::size_t scratch_base = scratch_.size();
    scratch_.append(out_, base, std::string::npos);
    out_.resize(base);
    out_ += '{';
    for (auto it = from; it != members_.end(); ++it) {
        if (it != from)
            out_ += ',';
        out_.append(scratch_, scratch_base + (it->begin - base), it->end - it->begin);
    }
    out_ += '}';
    scratch_.resize(scratch_base);
    members_.erase(from, members_.end());
    return true;
}

} // namespace korvid::process_ledger::detail
