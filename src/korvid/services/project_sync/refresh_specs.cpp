// The specs batch of a refresh: domain specs and canonical docs checked row by row, the
// answer's entity tag recorded, and local entries the server no longer serves pruned before
// the cache writer adds or updates the rest. A cache folder that a committed link holds, out of
// the repository or inside it, is not pruned: nothing behind it is removed (the writer then
// says so in its line).

#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/protocol/api/errors.hpp"
#include "korvid/services/project_sync/project_sync.hpp"
#include "korvid/services/project_sync/refresh.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <system_error>

namespace korvid::project_sync {

using json::Json;

namespace {

// A name as a warning shows it: text quoted, anything else in its JSON form.
std::string shown(const Json& value) {
    return value.is_string() ? text::quoted(value.get_ref<const std::string&>())
                             : json::text_form(value);
}

bool safe_name(const Json& value) {
    return value.is_string() &&
           attest_fields::is_change_spec_slug(value.get_ref<const std::string&>());
}

struct RowKind {
    const char* list;      // the body's member
    const char* name;      // the row's name member
    const char* malformed; // the warning for a row that is not an object
    const char* unsafe;    // the warning prefix for a refused name
};

constexpr RowKind SPEC_ROWS{"specs", "domain", "Skipping malformed spec row during sync",
                            "Skipping spec with unsafe domain during sync: "};
constexpr RowKind DOC_ROWS{"canonical_docs", "name",
                           "Skipping malformed canonical doc row during sync",
                           "Skipping canonical doc with unsafe name during sync: "};

// Name -> non-empty content of the accepted rows (a later row replaces an earlier text), or
// absent when the body holds no list under the kind's member.
std::optional<Json> accepted_rows(const Json& body, const RowKind& kind) {
    const auto list = body.find(kind.list);
    if (list == body.end() || !list->is_array())
        return std::nullopt;
    Json accepted = Json::object();
    for (const Json& row : *list) {
        if (!row.is_object()) {
            logger().warning("{}", kind.malformed);
            continue;
        }
        const Json name = row.value(kind.name, Json());
        if (!safe_name(name)) {
            logger().warning("{}{}", kind.unsafe, shown(name));
            continue;
        }
        const Json content = row.value("content", Json());
        if (content.is_string() && !content.get_ref<const std::string&>().empty())
            accepted[name.get<std::string>()] = content;
    }
    return accepted;
}

std::set<std::string> keys_of(const Json& map) {
    std::set<std::string> keys;
    for (const auto& [key, value] : map.items())
        keys.insert(key);
    return keys;
}

} // namespace

detail::SpecsCaches detail::take_specs_batch(const stdfs::path& repo_root,
                                             const std::optional<Json>& response,
                                             const std::optional<std::string>& etag,
                                             Json& new_etags) {
    SpecsCaches out;
    if (!response)
        return out;
    if (!response->is_object())
        throw api::TypeError("the specs batch answer is not an object");
    const bool record_tag = etag && !etag->empty();

    out.specs = accepted_rows(*response, SPEC_ROWS);
    if (out.specs) {
        if (record_tag)
            new_etags[std::string(SPECS_ETAG_KEY)] = *etag;
        // An answer with no usable spec never empties the local specs.
        if (!out.specs->empty())
            prune_spec_dirs(repo_root, keys_of(*out.specs));
    }
    out.canonical_docs = accepted_rows(*response, DOC_ROWS);
    if (out.canonical_docs) {
        if (record_tag)
            new_etags[std::string(SPECS_ETAG_KEY)] = *etag;
        if (!out.canonical_docs->empty())
            prune_canonical_docs_dir(repo_root, keys_of(*out.canonical_docs));
    }
    return out;
}

void detail::prune_spec_dirs(const stdfs::path& repo_root, const std::set<std::string>& keep) {
    // A folder a link holds, out or inside, is none of the cache's: nothing behind it is
    // pruned (the writer then says so in its line).
    const confine::Folder folder(repo_root, paths::specs_dir(repo_root));
    const stdfs::path& dir = folder.target().path;
    std::error_code ec;
    if (!folder.ok() || !stdfs::is_directory(dir, ec))
        return;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
        std::error_code status_error;
        if (!entry.is_directory(status_error) || keep.count(entry.path().filename().string()))
            continue;
        // A link to a folder is refused, as a recursive removal refuses to start at a link:
        // nothing behind it may be touched, and it is said once.
        if (entry.is_symlink(status_error)) {
            warnings::link_at(folder, entry.path().filename().native());
            continue;
        }
        std::error_code ignored;
        stdfs::remove_all(entry.path(), ignored);
    }
}

void detail::prune_canonical_docs_dir(const stdfs::path& repo_root,
                                      const std::set<std::string>& keep) {
    const confine::Folder folder(repo_root, paths::canonical_docs_dir(repo_root));
    const stdfs::path& dir = folder.target().path;
    std::error_code ec;
    if (!folder.ok() || !stdfs::is_directory(dir, ec))
        return;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
        std::error_code status_error;
        const stdfs::path& path = entry.path();
        if (!entry.is_regular_file(status_error) || path.extension() != ".md" ||
            keep.count(path.stem().string()))
            continue;
        // A link goes as a link, said once.
        warnings::link_at(folder, path.filename().native());
        std::error_code remove_error;
        if (!stdfs::remove(path, remove_error) && remove_error &&
            remove_error != std::errc::no_such_file_or_directory)
            throw stdfs::filesystem_error("cannot remove a canonical doc", path, remove_error);
    }
}

} // namespace korvid::project_sync
