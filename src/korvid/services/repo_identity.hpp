#pragma once
// A repository's identity from its git `origin` remote: the canonical key host/owner/name,
// which the hosted service derives the same way from the same remote (two sides disagreeing
// would split one repository into two projects), and the remote URL with credentials
// removed, which is what may be sent to the service.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::repo_identity {

inline constexpr std::string_view SCHEME_RE = R"(^[a-zA-Z][a-zA-Z0-9+.\-]*://)";
inline constexpr std::string_view USERINFO_RE = R"(^([a-zA-Z][a-zA-Z0-9+.\-]*://)[^/]*@)";

// A parsed remote; every field is non-empty and lower case.
struct RepoRef {
    std::string host;
    std::string owner; // every path segment but the last, joined with "/"
    std::string name;  // the last segment, without a trailing ".git"

    [[nodiscard]] std::string key() const { return host + "/" + owner + "/" + name; }
    friend bool operator==(const RepoRef&, const RepoRef&) = default;
    friend auto operator<=>(const RepoRef&, const RepoRef&) = default;
};

// The remote read as a repository reference; absent for anything it does not accept (a
// local or drive-letter path, a URL without host, fewer than two path segments, an
// unbalanced IPv6 bracket).
[[nodiscard]] std::optional<RepoRef> parse_remote(std::optional<std::string_view> url);
// parse_remote(url)->key(), or absent.
[[nodiscard]] std::optional<std::string> repo_key_from_remote(std::optional<std::string_view> url);
// The key of the origin remote of the repository holding repo_root; absent without one.
[[nodiscard]] std::optional<std::string> repo_key_for(const std::filesystem::path& repo_root);

// The remote, trimmed, with its user information (user name, password, token) removed and
// nothing else changed; absent for empty text.
[[nodiscard]] std::optional<std::string> strip_credentials(std::optional<std::string_view> url);
// strip_credentials of the origin URL; absent on any failure.
[[nodiscard]] std::optional<std::string>
origin_remote(const std::optional<std::filesystem::path>& repo_root) noexcept;

namespace detail {
// A trimmed, non-empty remote rewritten as a URL: unchanged when it has a scheme, the
// scp-like form as ssh://host/path, absent for a local or drive-letter path.
[[nodiscard]] std::optional<std::string> to_url(std::string_view raw);
} // namespace detail

} // namespace korvid::repo_identity
