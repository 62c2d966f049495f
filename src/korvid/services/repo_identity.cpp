// Parsing git remotes into repository keys, and removing credentials from them.

#include "korvid/services/repo_identity.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/tools/vcs_kit.hpp"

#include <vector>

namespace korvid::repo_identity {
namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.services.remotekey");
}

// The function-local static compiles the pattern once, on the first call, and C++ makes that
// initialisation thread-safe.
const regex::Regex& scheme() {
    static const regex::Regex pattern(SCHEME_RE);
    return pattern;
}

const regex::Regex& userinfo() {
    static const regex::Regex pattern(USERINFO_RE);
    return pattern;
}

bool is_ascii_letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct Split {
    std::string_view authority;
    std::string_view path;
};

// The generic URL syntax: the authority after "//" up to the first "/", "?" or "#", then
// the path up to the first "?" or "#". Absent for an unbalanced IPv6 bracket.
std::optional<Split> split_url(std::string_view url) {
    Split split;
    std::string_view rest = url;
    if (const auto colon = rest.find("://"); colon != std::string_view::npos)
        rest.remove_prefix(colon + 1);
    if (text::starts_with(rest, "//")) {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        split.authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    split.path = rest.substr(0, rest.find_first_of("?#"));
    // Just the presence of each bracket is compared, not their order or number.
    const bool open = split.authority.find('[') != std::string_view::npos;
    const bool close = split.authority.find(']') != std::string_view::npos;
    if (open != close)
        return std::nullopt;
    return split;
}

// Cuts at the last "@", because user information may itself contain one, and then drops the port:
// "git@Host:22" gives "host".
std::string host_of(std::string_view authority) {
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // Brackets are handled before the port is cut, since an IPv6 address is full of colons:
    // "[::1]:22" gives "::1", without the brackets.
    if (const auto open = authority.find('['); open != std::string_view::npos) {
        const std::string_view bracketed = authority.substr(open + 1);
        return text::lower(bracketed.substr(0, bracketed.find(']')));
    }
    return text::lower(authority.substr(0, authority.find(':')));
}

// URL splitting ignores tabs and line breaks inside the text, as the hosted service's does.
std::string without_tabs_and_breaks(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    for (const char c : url) {
        if (c != '\t' && c != '\r' && c != '\n')
            out += c;
    }
    return out;
}

// Folds a missing remote and a blank one into the same absent value, and returns an owned copy
// that the caller may edit.
std::optional<std::string> trimmed_or_none(std::optional<std::string_view> url) {
    if (!url)
        return std::nullopt;
    const std::string_view raw = text::strip(*url);
    if (raw.empty())
        return std::nullopt;
    return std::string(raw);
}

} // namespace

namespace detail {

std::optional<std::string> to_url(std::string_view raw) {
    if (scheme().matches(raw))
        return std::string(raw);
    const auto at = raw.rfind('@');
    // The search starts after the last "@", so the colon inside "user:token@host:a/b" is passed
    // over and the one ending the host is found.
    const auto colon = raw.find(':', at == std::string_view::npos ? 0 : at + 1);
    const auto slash = raw.find('/');
    // A slash ahead of the colon means a path such as "./a:b", not a host.
    if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon))
        return std::nullopt;
    // One letter before the colon, with no user in front, is a drive: "C:/work" is refused here,
    // though its slash comes after the colon.
    if (at == std::string_view::npos && colon == 1 && is_ascii_letter(raw[0]))
        return std::nullopt;
    return "ssh://" + std::string(raw.substr(0, colon)) + "/" + std::string(raw.substr(colon + 1));
}

} // namespace detail

std::optional<RepoRef> parse_remote(std::optional<std::string_view> url) {
    const auto raw = trimmed_or_none(url);
    if (!raw)
        return std::nullopt;
    const auto as_url = detail::to_url(*raw);
    if (!as_url)
        return std::nullopt;
    // This string must outlive the split, whose authority and path are views into it; passing a
    // temporary to split_url would leave them dangling.
    const std::string cleaned = without_tabs_and_breaks(*as_url);
    const auto split = split_url(cleaned);
    if (!split)
        return std::nullopt;
    std::string host = host_of(split->authority);
    if (host.empty())
        return std::nullopt;
    // Slashes go before the suffix test, so that "/a/b.git/" still loses its ".git".
    std::string_view path = text::strip_chars(split->path, "/");
    if (text::ends_with(path, ".git"))
        path.remove_suffix(4);
    std::vector<std::string> segments;
    // Empty segments are skipped, which makes "a//b" equal to "a/b" and keeps the count below
    // honest.
    for (const std::string_view segment : text::split(path, "/")) {
        if (!segment.empty())
            segments.emplace_back(segment);
    }
    if (segments.size() < 2)
        return std::nullopt;
    // Copied out first, because pop_back destroys the last element before the owner is joined from
    // the rest.
    const std::string name = segments.back();
    segments.pop_back();
    return RepoRef{std::move(host), text::lower(text::join(segments, "/")), text::lower(name)};
}

std::optional<std::string> repo_key_from_remote(std::optional<std::string_view> url) {
    const auto ref = parse_remote(url);
    if (!ref)
        return std::nullopt;
    return ref->key();
}

// Nothing is caught here, so an exception from the remote lookup reaches the caller, unlike in
// origin_remote.
std::optional<std::string> repo_key_for(const std::filesystem::path& repo_root) {
    const auto url = vcs_kit::get_remote_url(repo_root);
    if (!url)
        return std::nullopt;
    return repo_key_from_remote(*url);
}

std::optional<std::string> strip_credentials(std::optional<std::string_view> url) {
    auto raw = trimmed_or_none(url);
    if (!raw)
        return std::nullopt;
    if (const auto found = userinfo().match(*raw)) {
        raw = std::string(found.match->group(1)) + raw->substr(found.match->end());
    } else if (!scheme().matches(*raw) && detail::to_url(*raw)) {
        // The scp-like form: user information with a ":" (a user name and a token) goes
        // whole; a plain user such as git@ is no secret and stays.
        const auto at = raw->rfind('@');
        // "user:token@host:a/b" becomes "host:a/b", while "git@host:a/b" has no colon before the
        // "@" and is left alone.
        if (at != std::string::npos && raw->substr(0, at).find(':') != std::string::npos)
            raw = raw->substr(at + 1);
    }
    if (raw->empty())
        return std::nullopt;
    return raw;
}

std::optional<std::string>
origin_remote(const std::optional<std::filesystem::path>& repo_root) noexcept {
    if (!repo_root)
        return std::nullopt;
    // The function is noexcept, so whatever the lookup or the stripping throws has to be turned
    // into an absent result here; letting it out would terminate the process.
    try {
        const auto url = vcs_kit::get_remote_url(*repo_root);
        if (!url)
            return std::nullopt;
        return strip_credentials(*url);
    } catch (...) {
        fail_soft::fell_back(logger(), "origin_remote fell back");
        return std::nullopt;
    }
}

} // namespace korvid::repo_identity
