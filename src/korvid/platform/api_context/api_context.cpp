/*
 * Resolves the API key and base URL into one ApiContext, then judges the URL. The two environment
 * variables are read first; repo_say consults the repository configuration only when one of them
 * is missing and a root is given. The global configuration is loaded on each call and supplies the
 * fallbacks. resolve_api_context adds the is_permitted_api_url check to the unchecked variant, so
 * code that goes on to send the key has to call the checked one.
 */
#include "korvid/platform/api_context/api_context.hpp"

#include "korvid/platform/api_context/error.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace korvid::api_context {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.platform.apicontext");
}

namespace stdfs = std::filesystem;

constexpr std::string_view DEFAULT_KEY_ENV = "KORVID_API_KEY";
constexpr std::string_view KEY_ENV_PREFIX = "KORVID_";

// A stored text without its surrounding white space; empty for anything but text.
std::string trimmed_text(const json::Json& stored) {
    if (!stored.is_string())
        return {};
    const auto& value = stored.get_ref<const std::string&>();
    const auto first = value.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    // Both ends are inclusive, hence the + 1: for " ab " first is 1, the last kept index is 2, and
    // the length is 2.
    return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

std::string text_of(const json::Json& config, const char* key) {
    return trimmed_text(json::member(config, key));
}

// The repository configuration's say, already filtered by the trust rules.
struct RepoSay {
    std::string api_url;
    std::string api_key; // the value of the variable that `api_key_env` names
    std::string key_env; // that variable's name
};

// Reads what the repository configuration would change, and asks git about tracking only
// when it would change the answer.
RepoSay repo_say(const stdfs::path& root, bool want_url, bool want_key,
                 std::string_view fallback_url) {
    const local_config::RepoConfig config = local_config::load_repo_config(root);
    RepoSay say;
    if (want_url) {
        say.api_url = trimmed_text(config.api_url());
        // A URL equal to the fallback changes nothing, so dropping it here spares the git query
        // and leaves url_from pointing at the global file or empty.
        if (say.api_url == fallback_url)
            say.api_url.clear();
    }
    const std::string key_env = want_key ? trimmed_text(config.api_key_env()) : std::string();
    // The default name needs no second lookup: want_key is set only when the caller has already
    // found that variable missing.
    if (!key_env.empty() && key_env != DEFAULT_KEY_ENV) {
        // rfind with position 0 tests the prefix alone, so a name such as HOME is ignored and its
        // value is never read.
        if (key_env.rfind(KEY_ENV_PREFIX, 0) != 0)
            logger().debug("Ignoring api_key_env that does not name a KORVID_ variable");
        else {
            say.api_key = settings::env_value(key_env.c_str()).value_or("");
            say.key_env = key_env;
        }
    }
    // The emptiness tests come first so that git is asked only when there is something to
    // withhold. A tracked file then loses both settings together, not just the URL.
    if ((say.api_url.empty() && say.api_key.empty()) || !detail::repo_config_tracked(root))
        return say;
    logger().debug("Ignoring api_url and api_key_env of a repository configuration under git");
    return {};
}

} // namespace

bool is_permitted_api_url(std::string_view url) {
    // The bytes are taken as unsigned char; as signed values, those above 0x7f would be negative
    // and count as control characters. Backslash is refused because some URL parsers read it as a
    // slash and would see a different host.
    if (std::any_of(url.begin(), url.end(),
                    [](unsigned char c) { return c <= 0x20 || c == 0x7f || c == '\\'; }))
        return false;
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return false;
    std::string scheme(url.substr(0, scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        host = host.substr(1, close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host.empty())
        return false;
    if (scheme == "https")
        return true;
    if (scheme != "http")
        return false;
    std::string lowered(host);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered == "localhost" || lowered == "::1")
        return true;
    return lowered.rfind("127.", 0) == 0 &&
           lowered.find_first_not_of("0123456789.") == std::string::npos;
}

namespace detail {

bool repo_config_tracked(const stdfs::path& root) {
    return local_config::committed_or_unknown(root, ".korvid/.platform/config.yaml");
}

} // namespace detail

ApiContext resolve_api_context_unchecked(const std::optional<stdfs::path>& root) {
    const json::Json global = settings::load_config();
    const std::string global_url = text_of(global, "api_url");
    const std::string fallback_url =
        global_url.empty() ? std::string(settings::DEFAULT_API_URL) : global_url;
    auto env_key = settings::env_value("KORVID_API_KEY");
    auto env_url = settings::env_value("KORVID_API_URL");
    RepoSay say;
    // Without a root, or with both variables set, say stays empty and the branches below fall
    // through to the global values. Key and URL are chosen separately, so they may come from
    // different sources.
    if (root && (!env_key || !env_url))
        say = repo_say(*root, !env_url, !env_key, fallback_url);

    const std::string global_file = settings::get_config_file().string();
    ApiContext context;
    if (env_key) {
        context.api_key = std::move(*env_key);
        context.key_from = DEFAULT_KEY_ENV;
    } else if (!say.api_key.empty()) {
        context.api_key = std::move(say.api_key);
        context.key_from = std::move(say.key_env);
    } else {
        context.api_key = text_of(global, "api_key");
        if (!context.api_key.empty())
            context.key_from = global_file;
    }

    if (env_url) {
        context.api_url = std::move(*env_url);
        context.url_from = "KORVID_API_URL";
    } else if (!say.api_url.empty()) {
        context.api_url = std::move(say.api_url);
        // Dereferencing root holds here because say.api_url can be non-empty only after repo_say
        // ran, which requires a root.
        context.url_from = paths::config_yaml(*root).string();
    } else {
        context.api_url = fallback_url;
        if (!global_url.empty())
            context.url_from = global_file;
    }
    return context;
}

ApiContext resolve_api_context(const std::optional<stdfs::path>& root) {
    ApiContext context = resolve_api_context_unchecked(root);
    if (!is_permitted_api_url(context.api_url))
        throw ApiContextError(
            fmt::format("Refusing to send the API key to {} (set in {}): use https (http only "
                        "to localhost).",
                        text::quoted(context.api_url), context.url_from));
    return context;
}

} // namespace korvid::api_context
