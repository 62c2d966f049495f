// The attestation log: the reader that classifies every line, the append and replace writers,
// the whole-log rewrite they share with the synced marker.
//
// The log is handled as bytes, line by line: a line ends at a line feed (a carriage return
// just before it is dropped), so a Unicode separator inside a foreign line stays content and
// no rewrite cuts that line in two. A line that is not valid UTF-8 is corrupt for the
// readers and is carried over byte for byte by the rewriters: one damaged line must never
// stop the reading or the delivery of every other record.

#include "korvid/services/commit_record/log.hpp"

#include "korvid/platform/git_folder.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/services/commit_record/unrecorded.hpp"
#include "korvid/support/checked.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/hash.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/json/limits.hpp"
#include "korvid/support/jsonl.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvid::commit_record {

namespace {

// The object a line holds, or absent when the line is not valid UTF-8, not JSON, or JSON of
// another kind.
std::optional<Json> parse_object(std::string_view line) {
    if (!text::is_valid_utf8(line))
        return std::nullopt;
    auto value = json::parse(line);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

// The bytes of the log for a rewriter: a file that cannot be read is an error.
std::string read_bytes_or_throw(const stdfs::path& path) {
    auto bytes = fs::read_file(path);
    if (!bytes)
        throw std::filesystem::filesystem_error(bytes.error().doing, path,
                                                bytes.error().error_code());
    return std::move(*bytes);
}

bool has_text(const Json& object, std::string_view key, std::string_view value) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// What the reader needs of one line to classify it.
struct LineFacts {
    enum class Event { Other, Skipped, Unattested };
    bool object = false; // the line is a JSON object (else it is corrupt)
    Event event = Event::Other;
    bool delivered = false;   // "synced" or "uploaded" is set (not empty)
    bool addressable = false; // "commit" is a valid commit id
};

LineFacts::Event event_of(std::string_view event) {
    if (event == EVENT_ATTESTATION_SKIPPED)
        return LineFacts::Event::Skipped;
    if (event == EVENT_COMMIT_UNATTESTED)
        return LineFacts::Event::Unattested;
    return LineFacts::Event::Other;
}

LineFacts facts_of(const Json& object) {
    LineFacts facts;
    facts.object = true;
    if (auto it = object.find("event"); it != object.end() && it->is_string())
        facts.event = event_of(it->get_ref<const std::string&>());
    auto set = [&](std::string_view key) {
        auto it = object.find(key);
        return it != object.end() && !json::is_falsy(*it);
    };
    facts.delivered = set("synced") || set("uploaded");
    auto commit = object.find("commit");
    facts.addressable = commit != object.end() && commit->is_string() &&
                        detail::is_valid_commit_hash(commit->get_ref<const std::string&>());
    return facts;
}

bool is_falsy(const simdjson::dom::element& value) {
    switch (value.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
        return true;
    case simdjson::dom::element_type::BOOL:
        return !value.get_bool().value_unsafe();
    case simdjson::dom::element_type::INT64:
        return value.get_int64().value_unsafe() == 0;
    case simdjson::dom::element_type::UINT64:
        return value.get_uint64().value_unsafe() == 0;
    case simdjson::dom::element_type::DOUBLE:
        return value.get_double().value_unsafe() == 0.0;
    case simdjson::dom::element_type::STRING:
        return value.get_string().value_unsafe().empty();
    case simdjson::dom::element_type::ARRAY: {
        const simdjson::dom::array array = value.get_array().value_unsafe();
        return array.begin() == array.end();
    }
    case simdjson::dom::element_type::OBJECT: {
        const simdjson::dom::object object = value.get_object().value_unsafe();
        return object.begin() == object.end();
    }
    }
    return false;
}

// Makes a fast parser refuse the nesting the full parse refuses, so that no line counts as a
// record the full parse then cannot build. The parser grows its room for a longer line and
// keeps the depth; false when the room could not be had.
[[nodiscard]] bool limit_to_full_depth(simdjson::dom::parser& parser, std::size_t room) {
    return parser.allocate(room, json::MAX_DEPTH) == simdjson::SUCCESS;
}

// The facts of a line from a fast validating parse that builds no value, so that a long log
// of delivered lines is classified without building each one. Absent when that parse cannot
// settle it the way the full parse would: it refuses the text (numbers out of its range,
// nesting past its depth), or the text holds a \u escape (the two parsers may judge a lone
// surrogate differently). A member given twice counts with its last value, as in the full
// parse.
// `readable_end` is the end of the buffer the line lies in: a line far enough from it is parsed
// where it lies (the parser reads a little past the end), any other from a copy.
std::optional<LineFacts> quick_facts(simdjson::dom::parser& parser, std::string_view line,
                                     const char* readable_end) {
    if (line.find("\\u") != std::string_view::npos)
        return std::nullopt;
    const bool padded = readable_end - (line.data() + line.size()) >=
                        static_cast<std::ptrdiff_t>(simdjson::SIMDJSON_PADDING);
    simdjson::dom::element root;
    // The parser checks the UTF-8 too: a line it refuses for it goes to the full parse,
    // which calls it corrupt.
    if (parser.parse(line.data(), line.size(), !padded).get(root) != simdjson::SUCCESS)
        return std::nullopt;
    LineFacts facts;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS)
        return facts;
    facts.object = true;
    bool synced = false, uploaded = false;
    std::optional<simdjson::dom::element> commit;
    for (const auto field : object) {
        if (field.key == "event") {
            std::string_view event;
            facts.event = field.value.get_string().get(event) == simdjson::SUCCESS
                              ? event_of(event)
                              : LineFacts::Event::Other;
        } else if (field.key == "synced") {
            synced = !is_falsy(field.value);
        } else if (field.key == "uploaded") {
            uploaded = !is_falsy(field.value);
        } else if (field.key == "commit") {
            commit = field.value;
        }
    }
    facts.delivered = synced || uploaded;
    // Only a line not yet delivered needs its commit id checked.
    std::string_view id;
    facts.addressable = !facts.delivered && commit &&
                        commit->get_string().get(id) == simdjson::SUCCESS &&
                        detail::is_valid_commit_hash(id);
    return facts;
}

// The line form: keys in their own order, ", " and ": ", everything outside ASCII escaped.
std::string line_form(const Json& entry) {
    return json::dump_default(entry, /*ensure_ascii=*/true);
}

// True when the file's last byte is not a line feed: its last line was left open (a write
// torn off, a hand edit), and a line appended straight after would merge with it into one
// corrupt line. A missing or empty file ends no line.
bool ends_mid_line(const stdfs::path& path) {
    const fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return false;
    char last = '\n';
    ssize_t n;
    do {
        n = ::pread(file.get(), &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 && last != '\n';
}

[[noreturn]] void refuse_unlocked(const stdfs::path& path, std::string_view what,
                                  const sidecar_lock::Guard& guard) {
    throw LogLockError(
        fmt::format("could not lock {} to {}: {}", path.string(), what, guard.why_unlocked(path)));
}

} // namespace

namespace detail {

namespace {

// Reads digits at pos: at least min_digits, at most max_digits; -1 when too few.
int read_number(std::string_view s, std::size_t& pos, std::size_t min_digits,
                std::size_t max_digits) {
    std::size_t start = pos;
    int value = 0;
    while (pos < s.size() && pos - start < max_digits && s[pos] >= '0' && s[pos] <= '9')
        value = value * 10 + (s[pos++] - '0');
    return pos - start < min_digits ? -1 : value;
}

bool eat(std::string_view s, std::size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool valid_date(int year, int month, int day) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1)
        return false;
    return day <= DAYS[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
}

[[noreturn]] void bad_stamp(std::string_view stamp) {
    throw YamlError(fmt::format("not a valid time stamp: {}", stamp));
}

} // namespace

std::string timestamp_text(std::string_view stamp, yaml::TimestampKind kind) {
    std::size_t pos = 0;
    const int year = read_number(stamp, pos, 4, 4);
    int month = -1, day = -1;
    if (year >= 0 && eat(stamp, pos, '-'))
        month = read_number(stamp, pos, 1, 2);
    if (month >= 0 && eat(stamp, pos, '-'))
        day = read_number(stamp, pos, 1, 2);
    if (day < 0)
        return std::string(stamp);
    if (!valid_date(year, month, day))
        bad_stamp(stamp);
    std::string out = fmt::format("{:04}-{:02}-{:02}", year, month, day);
    if (kind == yaml::TimestampKind::date)
        return out;

    if (!eat(stamp, pos, 'T') && !eat(stamp, pos, 't')) {
        if (pos >= stamp.size() || (stamp[pos] != ' ' && stamp[pos] != '\t'))
            return std::string(stamp);
        while (pos < stamp.size() && (stamp[pos] == ' ' || stamp[pos] == '\t'))
            ++pos;
    }
    int hour = read_number(stamp, pos, 1, 2), minute = -1, second = -1;
    if (hour >= 0 && eat(stamp, pos, ':'))
        minute = read_number(stamp, pos, 2, 2);
    if (minute >= 0 && eat(stamp, pos, ':'))
        second = read_number(stamp, pos, 2, 2);
    if (second < 0)
        return std::string(stamp);
    if (hour > 23 || minute > 59 || second > 59)
        bad_stamp(stamp);
    out += fmt::format(" {:02}:{:02}:{:02}", hour, minute, second);

    if (eat(stamp, pos, '.')) {
        // Microseconds: the first six digits of the fraction, padded with zeros.
        std::string digits;
        while (pos < stamp.size() && stamp[pos] >= '0' && stamp[pos] <= '9')
            digits += stamp[pos++];
        digits = digits.substr(0, 6);
        digits.append(6 - digits.size(), '0');
        if (digits != "000000")
            out += "." + digits;
    }
    while (pos < stamp.size() && (stamp[pos] == ' ' || stamp[pos] == '\t'))
        ++pos;
    if (pos == stamp.size())
        return out;
    if (eat(stamp, pos, 'Z') && pos == stamp.size())
        return out + "+00:00";
    if (stamp[pos] != '+' && stamp[pos] != '-')
        return std::string(stamp);
    const char sign = stamp[pos++];
    const int tz_hour = read_number(stamp, pos, 1, 2);
    int tz_minute = 0;
    if (tz_hour >= 0 && eat(stamp, pos, ':'))
        tz_minute = read_number(stamp, pos, 2, 2);
    if (tz_hour < 0 || tz_minute < 0 || pos != stamp.size())
        return std::string(stamp);
    // An offset must stay within a day.
    if (tz_hour * 60 + tz_minute >= 24 * 60)
        bad_stamp(stamp);
    if (tz_hour == 0 && tz_minute == 0)
        return out + "+00:00";
    return out + fmt::format("{}{:02}:{:02}", sign, tz_hour + tz_minute / 60, tz_minute % 60);
}

std::vector<std::string_view> split_log_lines(std::string_view bytes) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        const bool closed = end != std::string_view::npos;
        if (!closed)
            end = bytes.size();
        std::string_view line = bytes.substr(start, end - start);
        if (closed && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool json_equal(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size())
            return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(*it, *other))
                return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i]))
                return false;
        return true;
    }
    // NaN is written as a word and read back as NaN: a line holding one still equals itself.
    if (a.is_number_float() && b.is_number_float() && std::isnan(a.get<double>()) &&
        std::isnan(b.get<double>()))
        return true;
    return a == b;
}

void confine_log_dir(const stdfs::path& korvidlog_path) {
    const stdfs::path dir = korvidlog_path.parent_path();
    // Only a log in the repository layout (<root>/.korvid/.platform/<log>) names its root;
    // the directories between must not lead out of it through a link.
    if (dir.filename() != ".platform" || dir.parent_path().filename() != ".korvid")
        return;
    const stdfs::path root = dir.parent_path().parent_path();
    if (confine::WriteTarget target = confine::write_target(root.empty() ? "." : root, dir);
        !target.ok())
        throw ValueError(target.refusal);
}

namespace {

// Text keys found by any text form, so that a lookup by a view of the bytes read copies
// nothing.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Where `needle` next stands in `hay` from `from`, or npos (glibc's memmem is far quicker than
// a character-by-character search).
std::size_t find_text(std::string_view hay, std::string_view needle, std::size_t from) {
    if (from >= hay.size())
        return std::string_view::npos;
    const void* found =
        ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return found == nullptr
               ? std::string_view::npos
               : static_cast<std::size_t>(static_cast<const char*>(found) - hay.data());
}

// Where the next \u escape stands in `hay` from `from`, or npos. A backslash is rare in a log
// line, so the search runs on memchr's speed: memmem takes a byte at a time for a needle of
// two, which made this scan the bulk of a lookup's cost.
std::size_t find_escape(std::string_view hay, std::size_t from) {
    const char* const end = hay.data() + hay.size();
    for (const char* at = hay.data() + std::min(from, hay.size()); at < end;) {
        const void* found = std::memchr(at, '\\', static_cast<std::size_t>(end - at));
        if (found == nullptr)
            break;
        const char* slash = static_cast<const char*>(found);
        if (slash + 1 < end && slash[1] == 'u')
            return static_cast<std::size_t>(slash - hay.data());
        at = slash + 1;
    }
    return std::string_view::npos;
}

bool is_json_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// The index behind LogIndexScope. It holds the log open, so the file it read cannot be
// removed and its inode number handed to another file while it is in use: the same device and
// inode at the path is the same file, grown or not.
//
// The log is read as a stream, through a window of at most WINDOW bytes (larger only while one
// line is longer), and only the places of the lines holding an asked sha are kept: a hook's
// memory stays the same whatever the log's length. A line can hold an asked sha as its
// "commit" only where its bytes spell `"commit"`, blanks, a colon, blanks and the sha in
// quotes, since no escape but \u spells a letter or a digit; such a line, and any line
// holding a \u escape, takes the full parse, and nothing else is parsed.
class LogIndex {
  public:
    // `asked`: the shas it answers for; absent: every sha.
    LogIndex(stdfs::path path, std::optional<TextSet> asked)
        : path_(std::move(path)), asked_(std::move(asked)) {}

    [[nodiscard]] const stdfs::path& path() const { return path_; }
    // Whether this index answers for `sha`.
    [[nodiscard]] bool answers(std::string_view sha) const {
        return !asked_ || asked_->find(sha) != asked_->end();
    }
    // Whether it answers for each of `shas` (absent: for every sha).
    [[nodiscard]] bool answers_all(const std::optional<TextSet>& shas) const {
        if (!asked_)
            return true;
        if (!shas)
            return false;
        return std::all_of(shas->begin(), shas->end(),
                           [this](const std::string& sha) { return answers(sha); });
    }

    // Reads what was appended since the last read: the whole log when it was not read yet, or
    // was replaced or made shorter since. False when the log is no regular file that can be
    // read: it holds no line then.
    bool refresh() {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            forget_file();
            return false;
        }
        if (!file_ || st.st_dev != device_ || st.st_ino != inode_) {
            forget_file();
            // Opened as a plain read opens it: a link is followed, a pipe never waited on.
            fd::UniqueFd opened(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            if (!opened || ::fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode))
                return false;
            file_ = std::move(opened);
            device_ = st.st_dev;
            inode_ = st.st_ino;
        } else if (static_cast<std::uint64_t>(st.st_size) < read_to_ + open_line_.size()) {
            forget_lines(); // rewritten in place: what was read may be gone
        }
        return read_tail(static_cast<std::uint64_t>(st.st_size));
    }

    // After refresh: the parsed first line holding `sha`, as a whole read finds it.
    [[nodiscard]] std::optional<Json> entry(std::string_view sha) const {
        if (const auto found = first_line_.find(sha); found != first_line_.end()) {
            std::string line(found->second.size, '\0');
            if (!read_at(found->second.offset, line))
                return std::nullopt;
            return checked(parse_object(text::strip(line)), sha);
        }
        if (open_commit_ && *open_commit_ == sha)
            return checked(parse_object(text::strip(open_line_)), sha);
        return std::nullopt;
    }

    // After refresh: whether a line holds `sha`.
    [[nodiscard]] bool holds(std::string_view sha) const {
        return first_line_.find(sha) != first_line_.end() || (open_commit_ && *open_commit_ == sha);
    }

  private:
    struct Where {
        std::uint64_t offset;
        std::size_t size;
    };

    // The most of the log held at once, unless one line is longer.
    static constexpr std::size_t WINDOW = std::size_t{1} << 20;
    static constexpr std::string_view COMMIT_KEY = "\"commit\"";

    static std::optional<Json> checked(std::optional<Json> object, std::string_view sha) {
        if (object && has_text(*object, "commit", sha))
            return object;
        return std::nullopt;
    }

    void forget_lines() {
        first_line_.clear();
        read_to_ = 0;
        open_line_.clear();
        open_commit_.reset();
    }

    void forget_file() {
        forget_lines();
        file_ = fd::UniqueFd();
    }

    bool read_at(std::uint64_t offset, std::string& out) const {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(file_.get(), out.data() + done, out.size() - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads from the end of the last closed line to the end of the file (past `size` when a
    // writer appends meanwhile), a window at a time: indexes every closed line and keeps the
    // open one apart.
    bool read_tail(std::uint64_t size) {
        constexpr std::size_t slack = 4096;
        const std::uint64_t left = size > read_to_ ? size - read_to_ : 0;
        std::vector<char> window(static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max<std::uint64_t>(left + slack, slack), WINDOW)));
        std::size_t held = 0;        // bytes in the window: the open line's so far first
        std::uint64_t at = read_to_; // the file offset of the window's first byte
        for (;;) {
            if (held == window.size())
                window.resize(window.size() * 2); // one line longer than the window
            const ssize_t n = ::pread(file_.get(), window.data() + held, window.size() - held,
                                      static_cast<off_t>(at + held));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                forget_file();
                return false;
            }
            if (n == 0)
                break;
            const std::string_view fresh(window.data() + held, static_cast<std::size_t>(n));
            const std::size_t last = fresh.rfind('\n');
            held += static_cast<std::size_t>(n);
            if (last == std::string_view::npos)
                continue;
            const std::size_t closed =
                static_cast<std::size_t>(fresh.data() - window.data()) + last + 1;
            index_lines(std::string_view(window.data(), closed), at);
            std::memmove(window.data(), window.data() + closed, held - closed);
            held -= closed;
            at += closed;
        }
        read_to_ = at;
        open_line_.assign(window.data(), held);
        open_commit_ = open_line_.empty() ? std::nullopt : commit_of(open_line_);
        return true;
    }

    // Indexes the closed lines of `bytes`, which start at `base` in the file. Only the lines
    // with a "commit" key (with the sha itself, when one sha is asked: a hook's test of its
    // commit then skips through the window) or an escape are looked at, found by searching
    // the whole window.
    void index_lines(std::string_view bytes, std::uint64_t base) {
        const std::string_view needle = asked_ && asked_->size() == 1 && !asked_->begin()->empty()
                                            ? std::string_view(*asked_->begin())
                                            : COMMIT_KEY;
        std::size_t escape = find_escape(bytes, 0);
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            const std::size_t key = find_text(bytes, needle, pos);
            if (escape != std::string_view::npos && escape < pos)
                escape = find_escape(bytes, pos);
            const std::size_t hit = std::min(key, escape);
            if (hit == std::string_view::npos)
                break;
            const std::size_t open = bytes.rfind('\n', hit);
            const std::size_t start = open == std::string_view::npos || open < pos ? pos : open + 1;
            const std::size_t end = bytes.find('\n', hit); // every line here is closed
            const std::string_view line = bytes.substr(start, end - start);
            if (auto commit = commit_of(line))
                first_line_.try_emplace(std::move(*commit), Where{base + start, line.size()});
            pos = end + 1;
        }
    }

    // Whether some "commit" key of the line is followed by a text that can be an asked sha.
    [[nodiscard]] bool may_name_asked(std::string_view line) const {
        for (std::size_t key = find_text(line, COMMIT_KEY, 0); key != std::string_view::npos;
             key = find_text(line, COMMIT_KEY, key + 1)) {
            std::size_t at = key + COMMIT_KEY.size();
            while (at < line.size() && is_json_blank(line[at]))
                ++at;
            if (at >= line.size() || line[at] != ':')
                continue;
            ++at;
            while (at < line.size() && is_json_blank(line[at]))
                ++at;
            if (at >= line.size() || line[at] != '"')
                continue;
            const std::size_t close = line.find_first_of("\"\\", at + 1);
            if (close == std::string_view::npos)
                continue;
            if (line[close] == '\\' || answers(line.substr(at + 1, close - at - 1)))
                return true;
        }
        return false;
    }

    // The "commit" text of a line that is a JSON object, as parse_object reads it, when this
    // index answers for it; absent for any other line.
    [[nodiscard]] std::optional<std::string> commit_of(std::string_view raw) const {
        const std::string_view line = text::strip(raw);
        if (line.empty())
            return std::nullopt;
        if (find_escape(line, 0) == std::string_view::npos && !may_name_asked(line))
            return std::nullopt;
        auto object = parse_object(line);
        if (!object)
            return std::nullopt;
        const auto commit = object->find("commit");
        if (commit == object->end() || !commit->is_string())
            return std::nullopt;
        auto text = commit->get<std::string>();
        if (!answers(text))
            return std::nullopt;
        return text;
    }

    stdfs::path path_;
    std::optional<TextSet> asked_;
    fd::UniqueFd file_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::uint64_t read_to_ = 0; // the end of the last closed line read
    std::unordered_map<std::string, Where, TextHash, std::equal_to<>> first_line_;
    std::string open_line_; // what follows the last line feed, as last read
    std::optional<std::string> open_commit_;
};

namespace {

// The thread's live indexes, innermost last.
thread_local std::vector<LogIndex*> live_indexes;

LogIndex* index_for(const stdfs::path& korvidlog_path, std::string_view sha) {
    for (auto it = live_indexes.rbegin(); it != live_indexes.rend(); ++it)
        if ((*it)->path() == korvidlog_path && (*it)->answers(sha))
            return *it;
    return nullptr;
}

std::optional<TextSet> asked_set(const std::optional<std::string>& only) {
    if (!only)
        return std::nullopt;
    return TextSet{*only};
}

} // namespace

namespace {

// A new index for `asked`, entered as the thread's innermost; null when a live one answers
// for every sha of it already.
std::unique_ptr<LogIndex> enter_index(const stdfs::path& korvidlog_path,
                                      std::optional<TextSet> asked) {
    for (const LogIndex* live : live_indexes)
        if (live->path() == korvidlog_path && live->answers_all(asked))
            return nullptr;
    auto index = std::make_unique<LogIndex>(korvidlog_path, std::move(asked));
    live_indexes.push_back(index.get());
    return index;
}

} // namespace

LogIndexScope::LogIndexScope(const stdfs::path& korvidlog_path,
                             const std::optional<std::string>& only)
    : index_(enter_index(korvidlog_path, asked_set(only))) {}

LogIndexScope::LogIndexScope(const stdfs::path& korvidlog_path,
                             const std::vector<std::string>& shas)
    : index_(enter_index(korvidlog_path, TextSet(shas.begin(), shas.end()))) {}

LogIndexScope::~LogIndexScope() {
    if (index_)
        std::erase(live_indexes, index_.get());
}

std::optional<Json> logged_entry(const stdfs::path& korvidlog_path, std::string_view commit) {
    if (LogIndex* index = index_for(korvidlog_path, commit); index && index->refresh())
        return index->entry(commit);
    // Without a scope, one pass of an index for this sha alone.
    LogIndex once(korvidlog_path, TextSet{std::string(commit)});
    if (!once.refresh())
        return std::nullopt;
    return once.entry(commit);
}

bool commit_already_logged(const stdfs::path& korvidlog_path, std::string_view commit) {
    if (LogIndex* index = index_for(korvidlog_path, commit); index && index->refresh())
        return index->holds(commit);
    return logged_entry(korvidlog_path, commit).has_value();
}

void append_log_entry(const stdfs::path& korvidlog_path, const Json& entry) {
    const std::string line = line_form(entry) + "\n";
    confine_log_dir(korvidlog_path);
    // Created only after the check: a link that leads out must not get a directory made.
    if (auto made = fs::make_dirs(korvidlog_path.parent_path()); !made)
        throw std::filesystem::filesystem_error(made.error().doing, korvidlog_path.parent_path(),
                                                made.error().error_code());
    confine_log_dir(korvidlog_path);
    // An append fails open: a line that lands while another process holds the lock is worth
    // more than a record lost for certain.
    sidecar_lock::Guard guard(korvidlog_path);
    fs::append(korvidlog_path, ends_mid_line(korvidlog_path) ? "\n" + line : line);
}

bool replace_log_entry(const stdfs::path& korvidlog_path, const Json& entry) {
    if (!fs::present(korvidlog_path, fs::Links::refuse))
        return false;
    confine_log_dir(korvidlog_path);
    sidecar_lock::Guard guard(korvidlog_path);
    // Renaming a new log into place without the lock would drop a line appended meanwhile.
    if (!guard.acquired())
        refuse_unlocked(korvidlog_path, "replace a line", guard);
    const std::string bytes = read_bytes_or_throw(korvidlog_path);

    std::string out;
    out.reserve(bytes.size() + 256);
    bool replaced = false;
    for (std::string_view line : split_log_lines(bytes)) {
        if (!replaced) {
            if (auto object = parse_object(line)) {
                auto commit = entry.is_object() ? entry.find("commit") : entry.end();
                if (commit == entry.end())
                    throw ValueError("log entry has no commit");
                auto held = object->find("commit");
                if (held != object->end() && *held == *commit) {
                    out += line_form(entry);
                    out += '\n';
                    replaced = true;
                    continue;
                }
            }
        }
        out.append(line);
        out += '\n';
    }
    if (!replaced)
        return false;
    rewrite_log(korvidlog_path, out);
    return true;
}

} // namespace detail

namespace {

// Where the log's pending count is kept: under the git folder for a repository's log
// (`<git dir>/korvid/log/pending-count`), where no checkout writes and no `git add -f` reaches
// it, so that a session start leaves the work tree as it found it; beside the log
// (`<log>.count`) outside a repository. Absent when a link or anything but a folder stands at
// the place of `korvid/` or `korvid/log/`: no count is kept then.
std::optional<stdfs::path> count_path(const stdfs::path& log_path) {
    const stdfs::path root = log_path.parent_path().parent_path().parent_path();
    if (!root.empty() && paths::log_jsonl(root) == log_path && repo::find_git_dir(root)) {
        const auto dir = git_folder::folder(root, "log");
        if (!dir)
            return std::nullopt;
        return *dir / "pending-count";
    }
    stdfs::path path = log_path;
    path += ".count";
    return path;
}

} // namespace

namespace detail {

void rewrite_log(const stdfs::path& korvidlog_path, std::string_view text) {
    confine_log_dir(korvidlog_path);
    fs::WriteOptions options;
    options.mode = 0600;
    options.make_parents = false;
    fs::atomic_write(korvidlog_path, text, options);
    // The count kept of the log it replaced counts for nothing now (and the new file may reuse
    // that file's inode): the synced marker keeps a new one, a session start counts afresh.
    if (const auto count = count_path(korvidlog_path))
        (void)fs::remove_file(*count);
}

void mark_synced(const stdfs::path& korvidlog_path, const std::vector<Json>& batch) {
    std::int64_t pending = 0;
    // A line is marked only when it still equals a line that was sent: a line another
    // process rewrote while the batch was in flight (an upgrade) stays pending, so the
    // upgrade is sent too.
    std::unordered_set<std::string> commits;
    for (const Json& sent : batch) {
        if (!sent.is_object())
            continue;
        auto commit = sent.find("commit");
        if (commit != sent.end() && commit->is_string() &&
            !commit->get_ref<const std::string&>().empty())
            commits.insert(commit->get<std::string>());
    }
    if (commits.empty())
        return;
    confine_log_dir(korvidlog_path);
    sidecar_lock::Guard guard(korvidlog_path);
    if (!guard.acquired())
        refuse_unlocked(korvidlog_path, "mark lines synced", guard);
    const std::string bytes = read_bytes_or_throw(korvidlog_path);

    auto was_sent = [&](const Json& object) {
        auto commit = object.find("commit");
        if (commit == object.end() || !commit->is_string() ||
            !commits.count(commit->get_ref<const std::string&>()))
            return false;
        for (const Json& sent : batch)
            if (json_equal(sent, object))
                return true;
        return false;
    };

    std::string out;
    out.reserve(bytes.size() + 64);
    for (std::string_view line : split_log_lines(text::strip(bytes))) {
        auto object = parse_object(line);
        if (!object) {
            out.append(line);
        } else {
            if (was_sent(*object)) {
                object->erase("uploaded");
                (*object)["synced"] = true;
            }
            const LineFacts facts = facts_of(*object);
            pending += !facts.delivered && facts.addressable ? 1 : 0;
            out += line_form(*object);
        }
        out += '\n';
    }
    if (out.empty())
        out = "\n";
    rewrite_log(korvidlog_path, out);
    // Every line was read and classified already: the next session start need not again.
    keep_pending_count(korvidlog_path, out, pending);
}

} // namespace detail

namespace {

// Classifies one line of the log into `tally`; `on_pending` gets it and its object when the
// classification built it, if it is pending. `readable_end` as for quick_facts.
template <typename OnPending>
void classify_line(simdjson::dom::parser& parser, std::string_view raw, const char* readable_end,
                   LogCounts& tally, OnPending&& on_pending) {
    const std::string_view line = text::strip(raw);
    if (line.empty())
        return;
    std::optional<Json> object;
    std::optional<LineFacts> facts = quick_facts(parser, line, readable_end);
    if (!facts) {
        object = parse_object(line);
        if (object)
            facts = facts_of(*object);
    }
    if (!facts || !facts->object) {
        ++tally.corrupt;
        return;
    }
    if (facts->event == LineFacts::Event::Skipped)
        ++tally.skipped;
    else if (facts->event == LineFacts::Event::Unattested)
        ++tally.unattested;
    else
        ++tally.attested;
    if (facts->delivered) {
        ++tally.uploaded;
        return;
    }
    if (!facts->addressable) {
        ++tally.unaddressable;
        return;
    }
    ++tally.pending;
    on_pending(line, std::move(object));
}

// Classifies every line of the log into `tally`, streaming it through a bounded buffer;
// `on_pending` gets each pending line and its object when the classification built it. False
// when the log cannot be read (missing, a directory, a pipe, a read error): what was tallied
// then counts for nothing.
template <typename OnPending>
bool classify_log(const stdfs::path& log_path, LogCounts& tally, OnPending&& on_pending) {
    std::error_code ec;
    const auto kind = stdfs::status(log_path, ec).type();
    if (ec || kind == stdfs::file_type::fifo || kind == stdfs::file_type::socket)
        return false;
    try {
        jsonl::LineReader reader(log_path);
        simdjson::dom::parser parser;
        if (!limit_to_full_depth(parser, simdjson::SIMDJSON_PADDING))
            return false;
        std::string_view raw;
        while (reader.next(raw)) {
            // Every line the reader hands out is followed by the parser's padding.
            classify_line(parser, raw, raw.data() + raw.size() + simdjson::SIMDJSON_PADDING, tally,
                          on_pending);
        }
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "classify_log fell back");
        return false;
    }
    return true;
}

} // namespace

AttestationLog read_attestation_log(const stdfs::path& log_path) {
    std::vector<Json> pending;
    LogCounts tally;
    const bool read =
        classify_log(log_path, tally, [&](std::string_view line, std::optional<Json>&& object) {
            if (!object)
                object = parse_object(line);
            if (object)
                pending.push_back(std::move(*object));
        });
    if (!read)
        return AttestationLog({}, 0, 0, 0);
    return AttestationLog(std::move(pending), tally.uploaded, tally.skipped, tally.unaddressable,
                          tally.corrupt, tally.attested, tally.unattested);
}

LogCounts count_attestation_log(const stdfs::path& log_path) {
    LogCounts tally;
    if (!classify_log(log_path, tally, [](std::string_view, std::optional<Json>&&) {}))
        return {};
    return tally;
}

namespace {

// The pending lines of the log are counted once and kept (count_path), so that a session start
// reads only what was appended since: the count holds the log's device, inode and birth time
// (an inode is reused), where the lines it counted end, a digest of the bytes just before that
// end, and the pending lines among them. A log replaced (every rewrite renames a new file into
// place), made shorter, or changed just before that end is counted from its start again. So is
// one written over in place without growing (`cp` onto it keeps its inode and may keep its
// length): the count also holds the file's size and status-change time as it counted them, and
// a log no longer than that whose status changed since was rewritten, as an append makes it
// longer. The status-change time, unlike the modification time, no copy can set back.
constexpr std::size_t COUNT_TAIL = 4096;
constexpr std::size_t COUNT_WINDOW = std::size_t{1} << 20;

struct KeptCount {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t born = 0;    // the file's birth time in nanoseconds, 0 where none is kept
    std::uint64_t size = 0;    // the file's size when it was counted
    std::uint64_t changed = 0; // its status-change time then, in nanoseconds
    std::uint64_t end = 0;
    std::int64_t pending = 0;
    std::string tail;
};

std::string tail_digest(std::string_view before_end) {
    return hash::sha256_hex(
        before_end.substr(before_end.size() - std::min(before_end.size(), COUNT_TAIL)));
}

// The digest of the bytes of `file` just before `end`; empty when they cannot be read.
std::string tail_digest(int file, std::uint64_t end) {
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(end, COUNT_TAIL)), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(file, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(end - bytes.size() + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        done += static_cast<std::size_t>(n);
    }
    return tail_digest(bytes);
}

// The file's birth time in nanoseconds (statx): a new file at a reused inode has another one.
// 0 where the file system keeps none.
std::uint64_t birth_of(int file) {
    struct statx st {};
    if (::statx(file, "", AT_EMPTY_PATH, STATX_BTIME, &st) != 0 || !(st.stx_mask & STATX_BTIME))
        return 0;
    return static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1'000'000'000U + st.stx_btime.tv_nsec;
}

// The device and inode of `st` and the birth time of `file`: what a kept count is keyed by;
// and the size and status-change time that tell a rewrite in place from an append.
KeptCount key_of(int file, const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            birth_of(file),
            static_cast<std::uint64_t>(st.st_size),
            static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1'000'000'000U +
                static_cast<std::uint64_t>(st.st_ctim.tv_nsec),
            0,
            0,
            std::string()};
}

// Whether `found`, a count kept of the file `now` keys, still holds for the bytes before its
// end: the same file, not rewritten in place since, its bytes before that end as they were.
bool still_holds(const KeptCount& found, const KeptCount& now, int file) {
    if (found.device != now.device || found.inode != now.inode || found.born != now.born ||
        found.end > now.size)
        return false;
    if (now.size <= found.size && now.changed != found.changed)
        return false;
    return tail_digest(file, found.end) == found.tail;
}

// The kept count; absent when there is none, it is no regular file (a link is not followed),
// or it does not read as one.
std::optional<KeptCount> read_kept_count(const stdfs::path& log_path) {
    const auto path = count_path(log_path);
    if (!path)
        return std::nullopt;
    const fd::UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    std::string bytes;
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        fd::read_all(file.get(), bytes, COUNT_TAIL) != 0)
        return std::nullopt;
    const auto value = parse_object(text::strip(bytes));
    if (!value)
        return std::nullopt;
    KeptCount kept;
    const auto number = [&](const char* key) {
        const auto found = value->find(key);
        return found == value->end() ? std::nullopt : json::whole_number(*found);
    };
    const auto device = number("device");
    const auto inode = number("inode");
    const auto born = number("born");
    const auto size = number("size");
    const auto changed = number("changed");
    const auto end = number("end");
    const auto pending = number("pending");
    const auto tail = value->find("tail");
    if (!device || !inode || !born || !size || !changed || !end || !pending || *pending < 0 ||
        *end < 0 || tail == value->end() || !tail->is_string())
        return std::nullopt;
    return KeptCount{static_cast<std::uint64_t>(*device),
                     static_cast<std::uint64_t>(*inode),
                     static_cast<std::uint64_t>(*born),
                     static_cast<std::uint64_t>(*size),
                     static_cast<std::uint64_t>(*changed),
                     static_cast<std::uint64_t>(*end),
                     *pending,
                     tail->get<std::string>()};
}

void write_kept_count(const stdfs::path& log_path, const KeptCount& kept) noexcept {
    try {
        const auto path = count_path(log_path);
        if (!path)
            return;
        if (path->parent_path() == log_path.parent_path())
            detail::confine_log_dir(log_path);
        fs::private_atomic_write(*path, line_form(Json{{"device", kept.device},
                                                       {"inode", kept.inode},
                                                       {"born", kept.born},
                                                       {"size", kept.size},
                                                       {"changed", kept.changed},
                                                       {"end", kept.end},
                                                       {"pending", kept.pending},
                                                       {"tail", kept.tail}}) +
                                            "\n");
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The log's pending count was not kept");
    }
}

// Classifies the lines of `file` from `from` on, a window at a time: `closed` gets the lines
// that end in a line feed, `open` the last line when none ends it. The end of the closed
// lines comes back; absent when the file cannot be read.
std::optional<std::uint64_t> classify_from(int file, std::uint64_t from, LogCounts& closed,
                                           LogCounts& open) {
    simdjson::dom::parser parser;
    if (!limit_to_full_depth(parser, simdjson::SIMDJSON_PADDING))
        return std::nullopt;
    const auto none = [](std::string_view, std::optional<Json>&&) {};
    // The parser's padding stays readable past every line the window holds.
    std::vector<char> window(COUNT_WINDOW + simdjson::SIMDJSON_PADDING);
    std::size_t held = 0;
    std::uint64_t at = from;
    for (;;) {
        const std::size_t room = window.size() - simdjson::SIMDJSON_PADDING;
        if (held == room)
            window.resize(window.size() * 2); // one line longer than the window
        const ssize_t n =
            ::pread(file, window.data() + held, window.size() - simdjson::SIMDJSON_PADDING - held,
                    static_cast<off_t>(at + held));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        held += static_cast<std::size_t>(n);
        const std::string_view bytes(window.data(), held);
        const std::size_t last = bytes.rfind('\n');
        if (last == std::string_view::npos)
            continue;
        const char* readable_end = window.data() + window.size();
        for (std::size_t start = 0; start <= last;) {
            const std::size_t eol = bytes.find('\n', start);
            classify_line(parser, bytes.substr(start, eol - start), readable_end, closed, none);
            start = eol + 1;
        }
        std::memmove(window.data(), window.data() + last + 1, held - last - 1);
        held -= last + 1;
        at += last + 1;
    }
    if (held > 0)
        classify_line(parser, std::string_view(window.data(), held), window.data() + window.size(),
                      open, none);
    return at;
}

} // namespace

namespace detail {

void keep_pending_count(const stdfs::path& korvidlog_path, std::string_view bytes,
                        std::int64_t pending) noexcept {
    const fd::UniqueFd file(
        ::open(korvidlog_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (bytes.empty() || bytes.back() != '\n' || !file || ::fstat(file.get(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) < bytes.size())
        return;
    KeptCount kept = key_of(file.get(), st);
    kept.end = bytes.size();
    kept.pending = pending;
    kept.tail = tail_digest(bytes);
    write_kept_count(korvidlog_path, kept);
}

} // namespace detail

std::int64_t count_pending_lines(const stdfs::path& log_path) noexcept {
    try {
        // Opened as the reader opens it: a link is followed, a pipe never waited on.
        const fd::UniqueFd file(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return 0;
        KeptCount kept = key_of(file.get(), st);
        // Kept anew once the file changed at all, so that a rewrite in place after an append
        // is told from the append.
        bool restamp = true;
        if (auto found = read_kept_count(log_path);
            found && still_holds(*found, kept, file.get())) {
            restamp = found->size != kept.size || found->changed != kept.changed;
            found->size = kept.size;
            found->changed = kept.changed;
            kept = std::move(*found);
        }
        LogCounts closed;
        LogCounts open;
        const auto end = classify_from(file.get(), kept.end, closed, open);
        if (!end)
            return 0;
        const std::int64_t pending = checked::add(kept.pending, closed.pending);
        if (restamp || *end != kept.end) {
            const std::string tail = tail_digest(file.get(), *end);
            // Kept only while the log's path still names the file counted: a writer that
            // renamed another log into place meanwhile keeps or removes the count itself.
            struct stat now {};
            if ((!tail.empty() || *end == 0) && ::stat(log_path.c_str(), &now) == 0 &&
                now.st_dev == st.st_dev && now.st_ino == st.st_ino)
                write_kept_count(log_path, {kept.device, kept.inode, kept.born, kept.size,
                                            kept.changed, *end, pending, tail});
        }
        return checked::add(pending, open.pending);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The log's pending lines were not counted");
        return 0;
    }
}

} // namespace korvid::commit_record
