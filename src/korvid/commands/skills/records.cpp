// Skill records: the front matter of skill files, the repository's skills cache, the public
// item, and the two look-ups by slug.

#include "korvid/commands/skills/skills.hpp"

#include "korvid/platform/warnings.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <algorithm>
#include <system_error>

namespace korvid::skills::detail {

namespace {

// Turns stored skills into JSON records and those records into public items.
// read_skills_from_cache prefers a folder of Markdown files, each split by parse_skill_md, and
// falls back to a single JSON file. Both sources yield an array of objects keyed by contextType,
// the form that public_skill and the look-ups read. Damaged entries are left out or reduced to
// plain text, so one bad file does not hide the rest.
constexpr std::string_view SKILL_PREFIX = "skill:";
constexpr std::string_view SKILL_FILE_SUFFIX = ".md";

const log::Logger& logger() {
    return log::get("korvid_gatekit.commands.abilitybook");
}

using json::member;

// The value's text form, or "" when it is empty.
std::string text_or_empty(const Json& value) {
    return json::is_falsy(value) ? std::string() : json::text_form(value);
}

// Removes the prefix once: "skill:lint" gives "lint", and a bare "lint" is unchanged. The result
// views the caller's text, which must outlive it.
std::string_view without_skill_prefix(std::string_view context_type) {
    if (text::starts_with(context_type, SKILL_PREFIX))
        context_type.remove_prefix(SKILL_PREFIX.size());
    return context_type;
}

// The skill files of the folder in code-point order, each with whether the listing called it
// a regular file (told by the listing itself, at no cost of a look per file).
std::vector<std::pair<std::string, bool>> skill_files(const stdfs::path& dir) {
    std::vector<std::pair<std::string, bool>> files;
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    // A folder that cannot be opened gives an empty list, and an error midway ends the loop but
    // keeps the names already gathered.
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        // A file called just ".md" would leave an empty slug, so it is passed over.
        if (!text::ends_with(name, SKILL_FILE_SUFFIX) || name.size() == SKILL_FILE_SUFFIX.size())
            continue;
        std::error_code type_ec;
        // is_regular_file follows links, hence the separate symlink test. A link to a regular file
        // is marked false and gets the closer check in read_skill_folder.
        files.emplace_back(std::move(name),
                           it->is_regular_file(type_ec) && !it->is_symlink(type_ec));
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<Json> read_skill_folder(const confine::Folder& folder) {
    Json records = Json::array();
    const stdfs::path& dir = folder.target().path;
    for (const auto& [name, regular] : skill_files(dir)) {
        // A link at a skill's name is no skill of the cache's: said once, nothing read through
        // it; anything else that is no file is said too.
        if (!regular && !warnings::placed(folder.to_read(name)))
            continue;
        const auto content = fs::read_text(dir / name, fs::InvalidUtf8::Refuse);
        if (!content) {
            logger().debug("Skipping cached skill {}: not readable as UTF-8 text", name);
            continue;
        }
        auto [metadata, body] = parse_skill_md(*content);
        // Copied out now because metadata is moved into the record a few lines later.
        Json source = member(metadata, "scope");
        Json record = Json::object();
        // The slug comes from the file name: lint.md becomes "skill:lint", whatever the front
        // matter says.
        record["contextType"] =
            std::string(SKILL_PREFIX) + name.substr(0, name.size() - SKILL_FILE_SUFFIX.size());
        record["content"] = std::move(body);
        record["metadata"] = std::move(metadata);
        record["enabled"] = true;
        record["source"] = std::move(source);
        records.push_back(std::move(record));
    }
    // A folder with no readable skill counts as no cache, whereas read_legacy_file can return an
    // empty array.
    if (records.empty())
        return std::nullopt;
    return records;
}

std::optional<Json> read_legacy_file(const stdfs::path& file) {
    const auto bytes = fs::read_file(file);
    if (!bytes || !text::is_valid_utf8(*bytes))
        return std::nullopt;
    const auto decoded = json::parse(*bytes);
    if (!decoded || !decoded->is_array())
        return std::nullopt;
    Json records = Json::array();
    for (const Json& element : *decoded) {
        // Elements that are not objects are dropped so that later code can look up members in each
        // record.
        if (element.is_object())
            records.push_back(element);
    }
    return records;
}

} // namespace

std::pair<Json, std::string> parse_skill_md(std::string_view text) {
    const auto split = yaml::split_frontmatter(text);
    // Without front matter the whole text is the body and the metadata is an empty object.
    if (!split)
        return {Json::object(), std::string(text)};
    Json metadata;
    try {
        metadata = yaml::load(split->header);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "parse_skill_md fell back");
        return {Json::object(), std::string(text)};
    }
    // An empty header is valid and gives empty metadata with the stripped body. A header that is a
    // list or a plain value is not, so the entire text, header included, is kept as the body.
    if (json::is_falsy(metadata))
        metadata = Json::object();
    else if (!metadata.is_object())
        return {Json::object(), std::string(text)};
    return {std::move(metadata), std::string(text::strip(split->rest))};
}

std::optional<Json> read_skills_from_cache(const stdfs::path& repo_root,
                                           const stdfs::path& cache_dir) {
    std::error_code ec;
    const confine::Folder folder(repo_root, cache_dir / "skills");
    // A refused skills folder ends the look-up at once; the older JSON file is not tried in its
    // place.
    if (!warnings::placed(folder.target()))
        return std::nullopt;
    // Once the folder exists its answer is final, even when it holds no usable skill. The JSON
    // file is read only where there is no such folder.
    if (stdfs::is_directory(folder.target().path, ec))
        return read_skill_folder(folder);
    const auto legacy =
        warnings::placed(confine::file_to_read(repo_root, cache_dir / "skills.json"));
    if (legacy && fs::present(*legacy))
        return read_legacy_file(*legacy);
    return std::nullopt;
}

cockpit::Model public_skill(const Json& raw, std::string_view default_scope,
                            const Json& default_scope_id) {
    const std::string context_type = text_or_empty(member(raw, "contextType"));
    const Json& given_slug = member(raw, "slug");
    // An explicit slug wins over the one in contextType. The contextType written out is rebuilt
    // from the chosen slug, so the two agree in the result.
    const std::string slug = json::is_falsy(given_slug)
                                 ? std::string(without_skill_prefix(context_type))
                                 : json::text_form(given_slug);

    // The owner is taken from owningScope, then source, then the default. Whether it was given is
    // remembered, because source is written out only in that case.
    std::string owning = text_or_empty(member(raw, "owningScope"));
    if (owning.empty())
        owning = text_or_empty(member(raw, "source"));
    const bool owner_given = !owning.empty();
    if (!owner_given)
        owning = std::string(default_scope);

    Json scope_id;
    // A scopeId that is present is kept, even if null. The default id is used only when the owner
    // equals the default scope; a skill owned elsewhere gets null instead of an id from the wrong
    // scope.
    if (raw.is_object() && raw.contains("scopeId"))
        scope_id = raw["scopeId"];
    else if (owning == default_scope)
        scope_id = default_scope_id;

    const Json& enabled_value = member(raw, "enabled");
    // Only a literal false disables a skill. A missing value, null or 0 leaves it enabled.
    const bool enabled = !(enabled_value.is_boolean() && !enabled_value.get<bool>());
    std::string id = text_or_empty(member(raw, "id"));
    // With owner "team" and slug "lint" the derived id is "team:skill:lint".
    if (id.empty())
        id = owning + ":skill:" + slug;
    std::string status = text_or_empty(member(raw, "status"));
    // A stated status is kept as it is, even where it differs from the enabled flag.
    if (status.empty())
        status = enabled ? "active" : "disabled";
    const Json& metadata = member(raw, "metadata");

    Json item = Json::object();
    item["id"] = id;
    item["owningScope"] = owning;
    item["scopeId"] = scope_id;
    item["status"] = status;
    item["metadata"] = metadata.is_object() ? metadata : Json::object();
    item["slug"] = slug;
    item["content"] = text_or_empty(member(raw, "content"));
    item["enabled"] = enabled;
    item["contextType"] = std::string(SKILL_PREFIX) + slug;
    if (owner_given)
        item["source"] = owning;
    return cockpit::SkillItem(item);
}

std::optional<Json> find_skill_by_slug(const Json& skills_list, std::string_view slug) {
    if (!skills_list.is_array())
        return std::nullopt;
    const std::string wanted = std::string(SKILL_PREFIX) + std::string(slug);
    // The first record that matches either way wins, so list order decides between duplicates.
    // Comparison is exact, including case.
    for (const Json& record : skills_list) {
        const Json& context_type = member(record, "contextType");
        if (context_type.is_string() && context_type.get_ref<const std::string&>() == wanted)
            return record;
        // Front matter may name another slug than the file does: lint.md with slug "style" is
        // found under both names.
        const Json& meta_slug = member(member(record, "metadata"), "slug");
        if (meta_slug.is_string() && meta_slug.get_ref<const std::string&>() == slug)
            return record;
    }
    return std::nullopt;
}

bool existed(const Json& personal_skills, std::string_view candidate_slug) {
    if (!personal_skills.is_array())
        return false;
    for (const Json& record : personal_skills) {
        // Compares contextType alone, with or without its prefix, and ignores a slug in the
        // metadata. This makes it differ from find_skill_by_slug in both directions.
        const std::string context_type = text_or_empty(member(record, "contextType"));
        if (without_skill_prefix(context_type) == candidate_slug)
            return true;
    }
    return false;
}

} // namespace korvid::skills::detail
