// The cache writer: everything a sync or a hydration fetched goes through write_cache_files
// and, file by file, through write_if_changed. Names chosen by the server are checked
// before they reach a path and escaped before they reach the console. Every folder and file
// is placed by confine before it is read or written: a clone may commit any of them as a link
// that leads out, and the service's text must not land there, nor the outside file be taken
// for the cache.

#include "korvid/services/context_cache/context_cache.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/fs/same.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <fcntl.h>

namespace korvid::context_cache {
namespace {

bool same_text(std::string_view stored, std::string_view content) {
    if (stored.find('\r') == std::string_view::npos && content.find('\r') == std::string_view::npos)
        return false;
    return text::normalise_line_endings(stored) == text::normalise_line_endings(content);
}

// Whether the file at `relative` under the open folder `folder` (or a path, under AT_FDCWD)
// holds exactly `content`, and that is UTF-8: what every unchanged sync meets, told without
// reading the file into memory.
bool holds_same_bytes(int folder, const char* relative, std::string_view content,
                      fs::Links links = fs::Links::follow) {
    return fs::holds_bytes_at(folder, relative, content, links) && text::is_valid_utf8(content);
}

// holds_text for a file that does not hold the very bytes: read whole, line endings aside.
bool holds_text_read(const stdfs::path& path, std::string_view content) {
    // A file that is not UTF-8 is damaged: it is replaced whatever it holds.
    const auto stored = fs::read_text(path, fs::InvalidUtf8::Refuse);
    if (!stored)
        return false;
    return *stored == content || same_text(*stored, content);
}

// A folder whose files are compared one after another, opened once so that its path is
// walked once; a folder that cannot be opened gives an invalid descriptor, under which every
// comparison is simply false and the caller reads by path.
fd::UniqueFd open_folder(const stdfs::path& dir) {
    return fd::UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Where a cache file below a placed folder is written, or absent once its refusal line was
// warned: on standard error, once a process, so that a cockpit's answer on standard output
// stays one line and a later step of the same sync does not say it again. A link at its name
// is said and replaced; a folder there is said and left.
std::optional<stdfs::path> placed(const confine::Folder& folder, std::string_view relative) {
    return warnings::write_place(folder.root(), folder.below(relative));
}

// A cache folder placed for its files; its refusal line is warned when it leads out.
std::optional<confine::Folder> placed_folder(const stdfs::path& repo_root, const stdfs::path& dir) {
    confine::Folder folder(repo_root, dir);
    if (!folder.ok()) {
        warnings::warn(folder.target().refusal);
        return std::nullopt;
    }
    return folder;
}

const std::string& require_text(const Json& value, std::string_view what) {
    if (!value.is_string())
        throw ValueError(std::string(what) + " must be text");
    return value.get_ref<const std::string&>();
}

// The kind word of a parsed value that is not a mapping, as the warning names it.
std::string kind_word(const Json& value, std::optional<yaml::TimestampKind> timestamp,
                      bool binary) {
    if (value.is_string() && binary)
        return "bytes";
    if (value.is_string() && timestamp)
        return std::string(yaml::kind_word(*timestamp));
    return yaml::type_word(value);
}

void refuse_artifact(const stdfs::path& platform, const std::string& name,
                     const std::string& reason) {
    const std::string shown = console::escape(name);
    output::warning("Skipping " + shown + ".yaml: " + reason);
    if (fs::present(platform / (name + ".yaml")))
        output::warning("  Previous " + shown +
                        ".yaml preserved \u2014 your cache is still usable");
    output::warning("  If this persists, re-run [bold]korvid sync[/bold] or contact " +
                    std::string(SUPPORT_CONTACT) + ".");
}

void write_declarative(const stdfs::path& repo_root, const stdfs::path& platform,
                       const confine::Folder& platform_folder, const Json& state) {
    for (const auto& [name, value] : state.items()) {
        if (value.is_null())
            continue;
        const std::string& text = require_text(value, "declarative artifact text");
        if (text.empty())
            continue;
        // The name becomes a file name: only a plain name is taken (otherwise this throws).
        (void)paths::resolve(repo_root, name + ".yaml");
        const auto target = placed(platform_folder, name + ".yaml");
        if (!target)
            continue;
        // The cached file already holds this very text: nothing to write, and no reason to
        // parse hundreds of kilobytes again on every sync.
        if (detail::holds_text(*target, text))
            continue;
        std::optional<yaml::TimestampKind> stamp;
        yaml::LoadOptions options;
        options.timestamp = [&](std::string_view raw, yaml::TimestampKind kind) {
            stamp = kind;
            return Json(std::string(raw));
        };
        bool binary = false;
        options.binary = [&](std::string_view raw) {
            binary = true;
            return Json(std::string(raw));
        };
        Json parsed;
        try {
            parsed = yaml::load(text, options);
        } catch (const YamlError&) {
            // Refused with its reason, which the warning shows.
            refuse_artifact(platform, name, "server returned invalid YAML");
            continue;
        }
        if (!parsed.is_object()) {
            refuse_artifact(platform, name,
                            "expected a YAML mapping, got " + kind_word(parsed, stamp, binary));
            continue;
        }
        detail::write_if_changed(*target, text);
    }
}

void write_specs(const stdfs::path& repo_root, const Json& specs) {
    const auto specs_folder = placed_folder(repo_root, paths::specs_dir(repo_root));
    if (!specs_folder)
        return;
    const stdfs::path& dir = specs_folder->target().path;
    stdfs::create_directories(dir);
    const fd::UniqueFd folder = open_folder(dir);
    for (const auto& [domain, value] : specs.items()) {
        const std::string& text = require_text(value, "spec content");
        if (!attest_fields::is_change_spec_slug(domain)) {
            output::warning("Skipping spec with unsafe domain: " +
                            console::escape(text::quoted(domain)));
            continue;
        }
        // Compared beneath the placed folder with no link followed on the way, so what it finds
        // lies inside: an unchanged spec costs its read alone. A link is placed below, and one
        // at the file's name replaced, never read or written through.
        if (holds_same_bytes(folder.get(), (domain + "/spec.md").c_str(), text, fs::Links::refuse))
            continue;
        const auto spec = placed(*specs_folder, domain + "/spec.md");
        if (!spec)
            continue;
        stdfs::create_directory(spec->parent_path());
        detail::write_if_changed(*spec, text);
    }
}

void write_docs(const stdfs::path& repo_root, const Json& docs) {
    const auto docs_folder = placed_folder(repo_root, paths::canonical_docs_dir(repo_root));
    if (!docs_folder)
        return;
    const stdfs::path& dir = docs_folder->target().path;
    stdfs::create_directories(dir);
    const fd::UniqueFd folder = open_folder(dir);
    for (const auto& [name, value] : docs.items()) {
        const std::string& text = require_text(value, "canonical doc content");
        if (!attest_fields::is_change_spec_slug(name)) {
            output::warning("Skipping canonical doc with unsafe name: " +
                            console::escape(text::quoted(name)));
            continue;
        }
        if (holds_same_bytes(folder.get(), (name + ".md").c_str(), text, fs::Links::refuse))
            continue;
        const auto doc = placed(*docs_folder, name + ".md");
        if (!doc)
            continue;
        detail::write_if_changed(*doc, text);
    }
}

// The stored mapping updated with the new one; absent when the result is empty.
std::optional<Json> merged(const Json& stored, const std::optional<Json>& update) {
    Json result = stored.is_object() ? stored : Json::object();
    if (update && update->is_object())
        for (const auto& [key, value] : update->items())
            result[key] = value;
    if (result.empty())
        return std::nullopt;
    return result;
}

void save_metadata(const stdfs::path& repo_root, const CacheContent& content) {
    Json config = local_config::load_local_config(repo_root);
    Json stored = config.is_object() && config.contains("cache") ? config["cache"] : Json();
    if (!stored.is_object())
        stored = Json::object();
    Json section = Json::object();
    section["last_synced"] = time::utc_now_z();
    section["stale_after_hours"] = json::member_or(stored, "stale_after_hours", 24);
    if (auto etags = merged(json::member_or(stored, "etags", Json()), content.etags))
        section["etags"] = std::move(*etags);
    if (auto statuses =
            merged(json::member_or(stored, "fetch_status", Json()), content.fetch_statuses))
        section["fetch_status"] = std::move(*statuses);
    config["cache"] = std::move(section);
    local_config::save_local_config(repo_root, config);
}

// write_if_changed at a file's place below a placed folder.
void write_placed(const confine::Folder& folder, std::string_view name, std::string_view text) {
    if (const auto place = placed(folder, name))
        detail::write_if_changed(*place, text);
}

} // namespace

bool detail::holds_text(const stdfs::path& path, std::string_view content) {
    // A link at the file's own name is no cache file, whatever it leads to: it is replaced.
    return holds_same_bytes(AT_FDCWD, path.c_str(), content, fs::Links::refuse) ||
           (!confine::is_link(path) && holds_text_read(path, content));
}

bool detail::write_if_changed(const stdfs::path& path, std::string_view content) {
    // A file that cannot be read, or is not UTF-8, is simply replaced.
    if (holds_text(path, content))
        return false;
    fs::WriteOptions options;
    options.make_parents = false;
    fs::atomic_write(path, content, options);
    return true;
}

std::pair<std::string, std::string> detail::system_texts(const Json& systems) {
    std::string context;
    std::vector<std::string> lines;
    for (const Json& system : systems) {
        if (!system.is_object())
            throw ValueError("system entries must be mappings");
        const std::string name = json::text_form(json::member_or(system, "name", "Unknown"));
        context += "# System: " + name + "\n\n";
        const Json members = json::member_or(system, "member_projects", Json::array());
        if (!json::is_falsy(members)) {
            std::vector<std::string> shown;
            for (const Json& member : members)
                shown.push_back(json::text_form(member));
            context += "Member projects: " + text::join(shown, ", ") + "\n\n";
        }
        const Json description = json::member_or(system, "context", "");
        if (!json::is_falsy(description))
            context += std::string(text::rstrip(json::text_form(description))) + "\n\n";

        const Json mappings = json::member_or(system, "mappings", Json::array());
        if (json::is_falsy(mappings))
            continue;
        lines.push_back("system: " + name);
        lines.push_back("system_id: " + json::text_form(json::member_or(system, "id", "")));
        lines.emplace_back("mappings:");
        for (const Json& mapping : mappings) {
            if (!mapping.is_object())
                throw ValueError("mapping entries must be mappings");
            const auto element = [&](std::string_view by_name, std::string_view by_id) {
                if (mapping.contains(by_name))
                    return json::text_form(mapping[std::string(by_name)]);
                if (mapping.contains(by_id))
                    return json::text_form(mapping[std::string(by_id)]);
                return std::string();
            };
            lines.push_back("  - elementA: " + element("elementAName", "elementAId"));
            lines.push_back("    elementB: " + element("elementBName", "elementBId"));
            for (const char* key : {"relationship", "protocol", "integrationDetail"}) {
                const Json value = json::member_or(mapping, key, nullptr);
                if (!json::is_falsy(value))
                    lines.push_back(std::string("    ") + key + ": " + json::text_form(value));
            }
        }
        lines.emplace_back();
    }
    std::string mapping_text;
    if (!lines.empty())
        mapping_text = text::join(lines, "\n") + "\n";
    return {std::move(context), std::move(mapping_text)};
}

void write_cache_files(const stdfs::path& repo_root, const Json& context,
                       const CacheContent& content) {
    // A committed `.korvid` linked elsewhere must not receive the cache.
    const stdfs::path platform = paths::platform_dir(repo_root);
    const confine::Folder platform_folder(repo_root, platform);
    if (!platform_folder.ok())
        throw confine::OutsideWorkspaceError(platform_folder.target().refusal);
    stdfs::create_directories(platform);
    if (!json::is_falsy(context)) {
        if (!context.is_object())
            throw ValueError("the project context must be a mapping");
        const std::string text =
            format_architecture_txt(json::member_or(context, "architecture", Json::array()));
        write_placed(platform_folder, "architecture.txt", text);
    }
    if (content.system_context && !json::is_falsy(*content.system_context)) {
        const Json systems = json::member_or(*content.system_context, "systems", Json());
        if (!json::is_falsy(systems)) {
            const auto [context_text, mapping_text] = detail::system_texts(systems);
            if (!context_text.empty())
                write_placed(platform_folder, "system-context.md", context_text);
            if (!mapping_text.empty())
                write_placed(platform_folder, "system-mappings.yaml", mapping_text);
        }
    }
    if (content.declarative_state && !json::is_falsy(*content.declarative_state))
        write_declarative(repo_root, platform, platform_folder, *content.declarative_state);
    if (content.specs && !json::is_falsy(*content.specs))
        write_specs(repo_root, *content.specs);
    if (content.canonical_docs && !json::is_falsy(*content.canonical_docs))
        write_docs(repo_root, *content.canonical_docs);
    save_metadata(repo_root, content);
}

} // namespace korvid::context_cache
