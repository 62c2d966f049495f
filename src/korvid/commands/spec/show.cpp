// `spec show` and `spec list`: the project's domain specs, from the hosted service at a
// terminal and from the spec cache for the cockpit.

#include "korvid/commands/spec/spec.hpp"

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/cli_host.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/protocol/api/api.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/support/text/text.hpp"

namespace korvid::spec {

namespace {

using json::Json;

constexpr std::string_view NO_API_KEY = "No API key found — run korvid setup or set KORVID_API_KEY";

// The member's text form, or the fallback when the key is missing or null.
std::string member_text(const Json& object, std::string_view key, std::string_view fallback) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::string(fallback);
    return json::text_form(*it);
}

struct Remote {
    std::string api_key;
    std::string api_url;
    api::Id project_id;
};

// The key, base URL and linked project for the terminal paths; ends the command without a
// key (the error line, exit 1) or without a project (the host's line, exit 1).
Remote remote_or_exit(const stdfs::path& repo_root) {
    auto context = api_context::resolve_api_context(repo_root);
    if (context.api_key.empty()) {
        output::error(NO_API_KEY);
        throw Exit{1};
    }
    const Json project =
        *preconditions::require_project(local_config::load_repo_config(repo_root), "Specs", true);
    api::Id id = api::id_from(project);
    return {std::move(context.api_key), std::move(context.api_url), std::move(id)};
}

// A failed fetch: the failure's own message (a curated one for a refused status), escaped.
[[noreturn]] void fetch_failed(std::string_view what, const std::exception& e) {
    output::error(std::string(what) + console::escape(e.what()));
    throw Exit{1};
}

bool project_linked(const stdfs::path& repo_root) {
    return preconditions::require_project(local_config::load_repo_config(repo_root), "Specs", false)
        .has_value();
}

Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

} // namespace

namespace detail {

void list_specs_json(const stdfs::path& repo_root) {
    auto specs = context_cache::list_cached_specs(repo_root);
    if (specs.empty() && context_cache::hydrate_specs_cache(repo_root))
        specs = context_cache::list_cached_specs(repo_root);
    if (specs.empty()) {
        cockpit::emit(cockpit::SpecListData(
            {{"available", false},
             {"reason", project_linked(repo_root) ? "not_synced" : "no_project"}}));
        return;
    }
    Json list = Json::array();
    for (const auto& spec : specs)
        list.push_back({{"domain", spec.domain}, {"updated_at", optional_text(spec.updated_at)}});
    cockpit::emit(cockpit::SpecListData({{"available", true}, {"specs", list}}));
}

void show_spec_json(const stdfs::path& repo_root, std::string_view domain) {
    auto cached = context_cache::read_cached_spec(repo_root, domain);
    if (!cached.content && context_cache::hydrate_specs_cache(repo_root, std::string(domain)))
        cached = context_cache::read_cached_spec(repo_root, domain);
    if (!cached.content) {
        std::string_view reason = "no_project";
        if (project_linked(repo_root))
            reason = api_context::resolve_api_context(repo_root).api_key.empty() ? "not_synced"
                                                                                 : "not_found";
        // The domain is echoed back; bytes that are not UTF-8 (a stray argument) have no JSON
        // form and are written as U+FFFD, so the cockpit still gets its answer.
        cockpit::emit(cockpit::SpecShowData({{"available", false},
                                             {"domain", text::decode_utf8_replace(domain)},
                                             {"reason", reason}}));
        return;
    }
    cockpit::emit(cockpit::SpecShowData({{"available", true},
                                         {"domain", domain},
                                         {"content", *cached.content},
                                         {"updated_at", optional_text(cached.updated_at)}}));
}

void show_index(const stdfs::path& repo_root, bool as_json) {
    if (as_json) {
        list_specs_json(repo_root);
        return;
    }
    const Remote remote = remote_or_exit(repo_root);
    Json specs;
    try {
        const Json body = api::fetch_specs_list(remote.api_key, remote.api_url, remote.project_id);
        if (!body.is_object())
            throw ValueError("Invalid JSON response fetching specs list: not an object");
        specs = body.value("specs", Json::array());
        if (!specs.is_null() && !specs.is_array())
            throw ValueError("Invalid JSON response fetching specs list: specs is not a list");
    } catch (const std::exception& e) {
        fetch_failed("Failed to fetch specs: ", e);
    }
    // The service lists objects; anything else in the list is not an entry to show.
    std::vector<const Json*> entries;
    if (specs.is_array())
        for (const Json& entry : specs)
            if (entry.is_object())
                entries.push_back(&entry);
    if (entries.empty()) {
        output::info("No domain specs found. Run an analysis to generate initial specs.");
        return;
    }
    auto& out = output::console();
    out.println();
    out.println("  [bold]Domain Specs[/bold]  [dim](" + std::to_string(entries.size()) +
                " domains)[/dim]");
    out.println();
    for (const Json* entry : entries)
        out.println("    [cyan]" + console::escape(member_text(*entry, "domain", "unknown")) +
                    "[/cyan]  [dim]" + console::escape(member_text(*entry, "updated_at", "")) +
                    "[/dim]");
    out.println();
    out.println("  [dim]korvid spec show <domain> to view full spec[/dim]");
}

} // namespace detail

void show(const std::optional<std::string>& domain, bool as_json) {
    const stdfs::path repo_root = repo::get_repo_root();
    if (!domain) {
        detail::show_index(repo_root, as_json);
        return;
    }
    if (as_json) {
        detail::show_spec_json(repo_root, *domain);
        return;
    }
    const Remote remote = remote_or_exit(repo_root);
    std::string content;
    try {
        const Json body =
            api::fetch_spec_content(remote.api_key, remote.api_url, remote.project_id, *domain);
        if (!body.is_object())
            throw ValueError("Invalid JSON response fetching spec for domain '" + *domain +
                             "': not an object");
        const auto it = body.find("content");
        if (it != body.end() && !json::is_falsy(*it))
            content = json::text_form(*it);
    } catch (const std::exception& e) {
        fetch_failed("Failed to fetch spec: ", e);
    }
    if (content.empty()) {
        output::error("No spec found for domain: " + console::escape(*domain));
        throw Exit{1};
    }
    auto& out = output::console();
    out.println();
    // Printed as written: brackets in a spec are text, not styling.
    out.println(console::escape(content));
}

void list_specs(bool as_json) {
    show(std::nullopt, as_json);
}

} // namespace korvid::spec
