// Slug resolution: which change a ledger write belongs to. An explicit slug wins; then the
// session's own pointer, the repository's "default" pointer and the sole in-flight change;
// last, a freshly minted ad-hoc slug ("adhoc-YYYYMMDD-N") bound through a pointer, so that a
// milestone always has a ledger to land in.

#include "korvid/services/process_ledger/process_ledger.hpp"

#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/time.hpp"

#include <algorithm>

namespace korvid::process_ledger {
namespace {

std::optional<std::string> pointer_slug(const stdfs::path& repo_root, std::string_view key) {
    const auto pointer = detail::read_pointer(repo_root, key);
    if (!pointer)
        return std::nullopt;
    const Json& slug = (*pointer)["slug"];
    return json::text_form(slug);
}

} // namespace

std::string detail::mint_adhoc_slug(const stdfs::path& repo_root) {
    const std::string date = time::format_utc(time::now(), "%Y%m%d");
    const std::vector<std::string> taken = in_flight_slugs(repo_root);
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate = "adhoc-" + date + "-" + std::to_string(n);
        if (!attest_fields::is_change_spec_slug(candidate))
            continue;
        if (std::binary_search(taken.begin(), taken.end(), candidate))
            continue;
        // A sealed ledger still on disk keeps its name: a new change must not continue it.
        if (fs::present(paths::ledger_jsonl(repo_root, candidate)))
            continue;
        return candidate;
    }
}

std::optional<std::string> resolve_slug(const stdfs::path& repo_root,
                                        const ResolveOptions& options) {
    if (options.explicit_slug && !options.explicit_slug->empty())
        return options.explicit_slug; // checked when it is used to append
    const std::string key = resolve_pointer_key(options.session_id, options.agent);
    if (auto slug = pointer_slug(repo_root, key))
        return slug;
    if (key != "default")
        if (auto slug = pointer_slug(repo_root, "default"))
            return slug;
    const auto in_flight = in_flight_slugs(repo_root);
    if (in_flight.size() == 1)
        return in_flight.front();
    if (!options.allow_mint)
        return std::nullopt;
    std::string slug = detail::mint_adhoc_slug(repo_root);
    detail::write_pointer(repo_root, key, slug, options.session_id);
    return slug;
}

std::optional<std::string> resolve_session_slug(const stdfs::path& repo_root,
                                                const std::optional<std::string>& explicit_slug,
                                                const std::optional<std::string>& session_id,
                                                const std::optional<std::string>& agent) {
    if (explicit_slug && !explicit_slug->empty())
        return explicit_slug;
    const auto identity = session_identity(agent, session_id);
    if (!identity)
        return std::nullopt;
    return pointer_slug(repo_root, resolve_pointer_key(identity->session_id, identity->provider));
}

std::optional<std::string> bind_session_slug(const stdfs::path& repo_root,
                                             const std::optional<std::string>& session_id,
                                             const std::optional<std::string>& agent) {
    const auto identity = session_identity(agent, session_id);
    if (!identity)
        return std::nullopt;
    std::string slug = detail::mint_adhoc_slug(repo_root);
    detail::write_pointer(repo_root, resolve_pointer_key(identity->session_id, identity->provider),
                          slug, identity->session_id);
    return slug;
}

} // namespace korvid::process_ledger
