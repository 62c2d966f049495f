// The path and file checks: required paths, sibling files, file length, trigger-and-required
// pairs. Every path a rule names is resolved under the repository root and must stay there.

#include "korvid/services/rule_checks/kinds.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/utils/shell_glob.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace korvid::rule_checks::detail {

namespace stdfs = std::filesystem;

namespace {

constexpr long long DEFAULT_MAX_LINES = 500;
constexpr std::size_t LISTED = 5;

// The root as the file system resolves it (links followed); the text itself when it cannot.
stdfs::path real_root(const std::string& root) {
    std::error_code ec;
    auto real = stdfs::weakly_canonical(stdfs::path(root), ec);
    return ec ? stdfs::path(root) : real;
}

bool inside(const stdfs::path& real, const stdfs::path& root) {
    auto rel = real.lexically_relative(root);
    if (rel.empty())
        return false;
    auto first = *rel.begin();
    return first != "..";
}

// The path a rule names, under the root. A path that is absolute, or that leads outside the
// root (by ".." or by a link), makes the rule uncheckable: a rule must not probe the
// machine's files.
stdfs::path confined(const std::string& root, std::string_view rel) {
    stdfs::path p{std::string(rel)};
    auto outside = [&] {
        return Unevaluated(
            not_checked("path '" + std::string(rel) + "' leads outside the repository"));
    };
    if (p.is_absolute())
        throw outside();
    auto base = real_root(root);
    auto full = base / p;
    std::error_code ec;
    auto real = stdfs::weakly_canonical(full, ec);
    if (ec)
        real = full.lexically_normal();
    if (!inside(real, base))
        throw outside();
    return full;
}

// A group of alternatives separated by "|": satisfied when one exists.
bool group_satisfied(const std::string& root, const std::string& group) {
    std::vector<stdfs::path> alternatives;
    for (auto alternative : text::split(group, "|"))
        alternatives.push_back(confined(root, text::strip(alternative)));
    return std::any_of(alternatives.begin(), alternatives.end(),
                       [](const stdfs::path& path) { return fs::present(path); });
}

std::string first_listed(const std::vector<std::string>& items) {
    const auto count = static_cast<std::ptrdiff_t>(std::min(items.size(), LISTED));
    std::vector<std::string> shown(items.begin(), items.begin() + count);
    return text::join(shown, ", ");
}

std::string base_name(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Joins the sibling's expansion to the source's directory: "/" separators, no empty or "."
// segments, ".." kept; an expansion starting with "/" stands alone.
std::string sibling_path(std::string_view source, const std::string& expansion) {
    std::vector<std::string_view> segments;
    if (!expansion.starts_with("/")) {
        auto slash = source.rfind('/');
        if (slash != std::string_view::npos)
            for (auto part : text::split(source.substr(0, slash), "/"))
                segments.push_back(part);
    }
    for (auto part : text::split(expansion, "/"))
        segments.push_back(part);
    std::string out = expansion.starts_with("/") ? "/" : "";
    bool first = true;
    for (auto part : segments) {
        if (part.empty() || part == ".")
            continue;
        if (!first)
            out.push_back('/');
        first = false;
        out.append(part);
    }
    return out;
}

// Lines of a UTF-8 file (LF, CR LF or a lone CR end a line); absent when the file cannot be
// read or is not UTF-8.
std::optional<long long> count_lines(const stdfs::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file)
        return std::nullopt;
    long long lines = 0;
    bool previous_cr = false;
    char last = '\n';
    bool any = false;
    std::string carry; // an unfinished UTF-8 sequence at the end of the last chunk
    char buffer[65536];
    for (;;) {
        auto got = std::fread(buffer, 1, sizeof buffer, file.get());
        if (got == 0)
            break;
        std::string_view chunk(buffer, got);
        for (char c : chunk) {
            if (c == '\r') {
                ++lines;
                previous_cr = true;
            } else {
                if (c == '\n' && !previous_cr)
                    ++lines;
                previous_cr = false;
            }
        }
        any = true;
        last = chunk.back();
        std::string bytes = carry + std::string(chunk);
        std::size_t keep = bytes.size();
        for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
            auto lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
            if ((lead & 0xC0) != 0x80) {
                if (text::utf8_sequence_length(lead) > back)
                    keep = bytes.size() - back;
                break;
            }
        }
        if (!text::is_valid_utf8(std::string_view(bytes).substr(0, keep)))
            return std::nullopt;
        carry = bytes.substr(keep);
    }
    if (std::ferror(file.get()) || !carry.empty())
        return std::nullopt;
    if (any && last != '\n' && last != '\r')
        ++lines;
    return lines;
}

} // namespace

bool file_matches_patterns(std::string_view filepath, const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns)
        if (shell_glob::match(pattern, filepath))
            return true;
    return false;
}

CheckResult check_paths_must_exist(const Json& config, const std::string& root) {
    for (const auto& group : text_list(config, "paths"))
        if (!group_satisfied(root, group))
            return {false, "Required path not found: " + group};
    return {true, "All required paths exist"};
}

CheckResult check_sibling_file_required(const Json& config, const std::vector<std::string>& changed,
                                        const std::string& root) {
    auto source_pattern = text_value(config, "source_pattern");
    auto sibling_pattern = text_value(config, "sibling_pattern");
    if (source_pattern.empty() || sibling_pattern.empty())
        return {true, "No patterns configured"};
    std::vector<std::string> missing;
    for (const auto& file : changed) {
        if (!shell_glob::match(source_pattern, file))
            continue;
        auto name = base_name(file);
        auto dot = name.rfind('.');
        std::string suffix;
        if (dot != std::string::npos && dot != 0 && dot + 1 != name.size())
            suffix = name.substr(dot);
        auto stem = name.substr(0, name.size() - suffix.size());
        auto expansion = text::replace_all(text::replace_all(sibling_pattern, "{name}", stem),
                                           "{ext}", suffix.empty() ? "" : suffix.substr(1));
        auto sibling = sibling_path(file, expansion);
        auto on_disk = confined(root, sibling);
        bool staged = std::find(changed.begin(), changed.end(), sibling) != changed.end();
        if (!staged && !fs::present(on_disk))
            missing.push_back(file);
    }
    if (!missing.empty())
        return {false, "Missing sibling files for: " + first_listed(missing)};
    return {true, "All source files have siblings"};
}

namespace {

// The lines of a staged file under the (real) root; absent when it is gone, unreadable, not
// UTF-8, or a link that leads outside the repository (not ours to read).
std::optional<long long> confined_line_count(const stdfs::path& base, const std::string& file) {
    auto full = base / stdfs::path(file);
    std::error_code ec;
    auto real = stdfs::weakly_canonical(full, ec);
    if (ec || !inside(real, base) || !fs::present(full))
        return std::nullopt;
    return count_lines(full);
}

std::optional<long long> staged_line_count(const stdfs::path& base, const std::string& file) {
    EvaluationMemo* memo = EvaluationMemo::active();
    if (memo == nullptr)
        return confined_line_count(base, file);
    const std::string key = (base / stdfs::path(file)).string();
    if (auto found = memo->line_counts.find(key); found != memo->line_counts.end())
        return found->second;
    return memo->line_counts.emplace(key, confined_line_count(base, file)).first->second;
}

} // namespace

CheckResult check_max_file_lines(const Json& config, const std::vector<std::string>& changed,
                                 const std::string& root) {
    long long max_lines = DEFAULT_MAX_LINES;
    if (auto it = config.find("max_lines"); it != config.end()) {
        if (!it->is_number_integer())
            throw Unevaluated(not_checked("'max_lines' is not a whole number"));
        // A limit past the 64-bit range holds every file, as the largest limit does.
        max_lines = *json::whole_number(*it, json::OutOfRange::Saturate);
    }
    auto patterns = text_list(config, "file_patterns");
    auto base = real_root(root);
    std::vector<std::string> violations;
    for (const auto& file : changed) {
        if (!patterns.empty() && !file_matches_patterns(file, patterns))
            continue;
        auto lines = staged_line_count(base, file);
        if (lines && *lines > max_lines)
            violations.push_back(file + " (" + std::to_string(*lines) + " lines)");
    }
    auto limit = std::to_string(max_lines);
    if (!violations.empty())
        return {false, "Files exceed " + limit + " lines: " + first_listed(violations)};
    return {true, "All files under " + limit + " lines"};
}

CheckResult check_file_must_exist_when(const Json& config, const std::vector<std::string>& changed,
                                       const std::string& root) {
    auto triggers = text_list(config, "trigger");
    auto required = text_list(config, "required");
    if (triggers.empty() || required.empty())
        return {true, "No trigger/required configured"};
    for (std::size_t i = 0; i < triggers.size(); ++i) {
        const auto& trigger = triggers[i];
        bool fires = false;
        for (const auto& file : changed)
            if (shell_glob::match(trigger, file) || base_name(file) == trigger) {
                fires = true;
                break;
            }
        if (!fires)
            continue;
        if (i >= required.size())
            return {false, "Constraint misconfigured: trigger '" + trigger + "' (index " +
                               std::to_string(i) + ") has no corresponding required entry"};
        if (!group_satisfied(root, required[i]))
            return {false, "Changed " + trigger + " but missing required: " + required[i]};
    }
    return {true, "All trigger conditions met"};
}

} // namespace korvid::rule_checks::detail
