// Mirroring skills into agents' skill directories, confined to the workspace.

#include "korvid/instructions/briefing/briefing.hpp"

#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/fs/rewrite.hpp"
#include "korvid/support/fs/same.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace korvid::briefing {
namespace {

// Turns skill records into managed files below an agent's skill directory, and removes managed
// entries that are no longer wanted. Records are first prepared into a slug, a text or a stored
// error, and a per-thread cache hands back earlier results for identical records. The writer then
// resolves the target inside the workspace, leaves files alone that already hold their text,
// replaces the rest and prunes last. The public entry points differ in target, flavour and pruning
// but share this path, and file system failures surface here as filesystem_error.
[[noreturn]] void fail(const char* what, const stdfs::path& path, int error) {
    throw stdfs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Creates one directory level; an existing directory is fine, anything else there is not.
void make_directory(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::create_directory(dir, ec);
    std::error_code ignored;
    // The outcome is judged by what now stands at the path, not by the error from
    // create_directory. A link to a directory does not pass, because symlink_status looks at the
    // link itself.
    if (stdfs::is_directory(stdfs::symlink_status(dir, ignored)))
        return;
    fail("cannot create the directory", dir, ec ? ec.value() : ENOTDIR);
}

// Turns the error value of make_dirs into the same exception make_directory throws, so callers
// have no result to test.
void make_directories(const stdfs::path& dir) {
    if (const auto made = fs::make_dirs(dir); !made)
        fail("cannot create the directory", dir, made.error().code);
}

// The text of the regular file at `file` (never read through a link; `status` is its own,
// not followed); absent when there is none. A file that cannot be read or is not UTF-8 is
// an error.
std::optional<std::string> existing_text(const stdfs::path& file,
                                         const stdfs::file_status& status) {
    if (!stdfs::is_regular_file(status))
        return std::nullopt;
    auto bytes = fs::read_file(file);
    if (!bytes)
        fail("cannot read the file", file, bytes.error().code);
    // Throwing here comes before replace_file, so a file in some other encoding is reported and
    // not overwritten.
    if (!text::is_valid_utf8(*bytes))
        fail("the file is not valid UTF-8", file, EILSEQ);
    return bytes;
}

// Cuts at the last dot only: "a.b.md" gives "a.b", while ".md" and a name without a dot come back
// whole.
std::string entry_stem(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Only entries of the layout in use are candidates: folders with use_subdirs, regular files
// without. Links and names lacking the managed prefix are left alone, so a user's own skills
// survive.
void prune(const stdfs::path& dir, const std::set<std::string>& incoming, bool use_subdirs) {
    for (const auto& entry : stdfs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const auto status = entry.symlink_status();
        if (stdfs::is_symlink(status) || !text::starts_with(name, MANAGED_PREFIX))
            continue;
        if (use_subdirs && stdfs::is_directory(status)) {
            // What follows the prefix is the slug, the form in which write_prepared_skills
            // collected the incoming names.
            if (!incoming.contains(name.substr(MANAGED_PREFIX.size())))
                stdfs::remove_all(entry.path());
        } else if (!use_subdirs && stdfs::is_regular_file(status)) {
            if (!incoming.contains(entry_stem(name).substr(MANAGED_PREFIX.size())))
                stdfs::remove(entry.path());
        }
    }
}

// The skill directory of an editor whose own directory exists under root: cleans the
// editor's legacy flat files, makes `skills` inside it and mirrors the skills there.
void write_editor_skills(const stdfs::path& root, const char* editor,
                         const detail::PreparedSkills& skills, std::string_view legacy_extension) {
    const stdfs::path editor_dir = root / editor;
    // An editor whose directory is missing is skipped, so no such folder is created for it.
    if (!stdfs::is_directory(editor_dir))
        return;
    cleanup_legacy_korvid_skill_files(editor_dir / "rules", legacy_extension, root);
    const stdfs::path target = editor_dir / "skills";
    // One level is enough, since the editor directory was found above. Resolving comes first, so
    // the folder is made at the path the confinement check returned.
    make_directory(resolve_in_workspace(root, target));
    // The flavour in these options has no effect, because the texts were already built by
    // prepare_skills.
    SkillDirOptions options;
    options.workspace_root = root;
    detail::write_prepared_skills(target, skills, options);
}

} // namespace

// Callers go on with the returned path, not the one they passed in, so the place that was checked
// is the place that is used.
stdfs::path resolve_in_workspace(const stdfs::path& root, const stdfs::path& path) {
    return confine::inside_or_refuse(root, path);
}

namespace detail {

// Parents are not created, so the folder must exist; in the subdirectory layout
// write_prepared_skills makes it just before this call.
void replace_file(const stdfs::path& path, std::string_view content) {
    fs::rewrite_keeping_mode(path, content, {.make_parents = false});
}

} // namespace detail

namespace detail {

namespace {

// The cache of the innermost SkillBuildCache alive on this thread.
thread_local SkillBuildCache* active_cache = nullptr;

// Whether two records are the very same value: same types all the way down (1 and 1.0 are
// written differently), numbers bit for bit, members in the same order.
bool identical(const Json& a, const Json& b) {
    // The library's == finds 1 and 1.0 equal, so types are compared first. An integer stored as
    // signed and one stored as unsigned also differ here, which costs only a rebuild.
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Json::value_t::object: {
        if (a.size() != b.size())
            return false;
        // Stepping both iterators together is sound because the sizes were found equal.
        auto other = b.begin();
        for (auto it = a.begin(); it != a.end(); ++it, ++other) {
            if (it.key() != other.key() || !identical(it.value(), other.value()))
                return false;
        }
        return true;
    }
    case Json::value_t::array: {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!identical(a[i], b[i]))
                return false;
        }
        return true;
    }
    case Json::value_t::number_float: {
        const double x = a.get<double>();
        const double y = b.get<double>();
        // Comparing bits separates 0.0 from -0.0, which are equal under == but written
        // differently, and lets a NaN match itself.
        return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    }
    default:
        return a == b;
    }
}

// Where a record is looked for: its flavour, the size of its content and the content's two
// ends. Records that share it are told apart by comparing them whole.
std::size_t build_hash(const Json& skill, std::string_view fmt) {
    const Json* content = json::find_member(skill, "content");
    const std::string_view text = content != nullptr && content->is_string()
                                      ? std::string_view(content->get_ref<const std::string&>())
                                      : std::string_view();
    constexpr std::size_t END = 32;
    const std::hash<std::string_view> hash;
    std::size_t seed = hash(fmt) ^ (text.size() * 0x9e3779b97f4a7c15ULL);
    seed = seed * 31 + hash(text.substr(0, END));
    // With 100 bytes the tail starts at 68; with 10 it starts at 0, so short contents are hashed
    // whole twice. The min keeps the unsigned subtraction from wrapping.
    seed = seed * 31 + hash(text.substr(text.size() - std::min(text.size(), END)));
    return seed;
}

// Failures are stored in the result, so one bad record does not stop the others from being
// prepared and a cached result repeats the same outcome. An unsafe slug leaves the slug empty and
// no text is built.
PreparedSkill build_one(const Json& skill, std::string_view fmt) {
    PreparedSkill one;
    try {
        one.slug = extract_slug(skill);
    } catch (const UnsafeSlugError& error) {
        one.unsafe_message = error.what();
    }
    if (one.slug) {
        try {
            one.text = build_skill_file(skill, fmt);
        } catch (...) {
            one.build_error = std::current_exception();
        }
    }
    return one;
}

} // namespace

// Caches on one thread form a stack through outer_. They must end in reverse order of creation and
// on the thread that made them, or active_cache would point at the wrong one.
SkillBuildCache::SkillBuildCache() : outer_(active_cache) {
    active_cache = this;
}

SkillBuildCache::SkillBuildCache(std::span<const Json> pinned)
    : pinned_(pinned), outer_(active_cache) {
    active_cache = this;
}

// Matches by address and length, not by content, so the pinned records must stay in place and
// unchanged while the cache lives. An empty list never matches.
bool SkillBuildCache::pins(std::span<const Json> skills) const noexcept {
    return !pinned_.empty() && skills.data() == pinned_.data() && skills.size() == pinned_.size();
}

// The pointer leads into the cache's own storage; prepare_skills copies the list at once. Null
// means this flavour has not been kept yet.
const PreparedSkills* SkillBuildCache::pinned(std::string_view fmt) const {
    const auto found = pinned_prepared_.find(fmt);
    return found == pinned_prepared_.end() ? nullptr : &found->second;
}

void SkillBuildCache::keep_pinned(std::string_view fmt, PreparedSkills prepared) {
    pinned_prepared_.insert_or_assign(std::string(fmt), std::move(prepared));
}

SkillBuildCache::~SkillBuildCache() {
    active_cache = outer_;
}

std::shared_ptr<const PreparedSkill> SkillBuildCache::find(const Json& skill,
                                                           std::string_view fmt) const {
    // Records with the same content but different names share a hash, so flavour and full equality
    // decide among the candidates.
    const auto [first, last] = built_.equal_range(build_hash(skill, fmt));
    for (auto it = first; it != last; ++it) {
        if (it->second.fmt == fmt && identical(it->second.skill, skill))
            return it->second.prepared;
    }
    return nullptr;
}

// Adds without looking for an equal entry; prepare_skills calls it only after find has returned
// null.
void SkillBuildCache::keep(const Json& skill, std::string_view fmt,
                           std::shared_ptr<const PreparedSkill> built) {
    built_.emplace(build_hash(skill, fmt), Built{skill, std::string(fmt), std::move(built)});
}

// Gives one result per record in the order of the input, duplicates included. A pinned list is
// answered whole, without hashing its records; otherwise each record is looked up by itself.
PreparedSkills prepare_skills(std::span<const Json> skills, std::string_view fmt) {
    const bool pinned = active_cache != nullptr && active_cache->pins(skills);
    if (pinned) {
        if (const PreparedSkills* done = active_cache->pinned(fmt))
            return *done;
    }
    PreparedSkills prepared;
    prepared.reserve(skills.size());
    for (const Json& skill : skills) {
        if (active_cache != nullptr) {
            if (auto hit = active_cache->find(skill, fmt)) {
                prepared.push_back(std::move(hit));
                continue;
            }
        }
        auto built = std::make_shared<const PreparedSkill>(build_one(skill, fmt));
        if (active_cache != nullptr)
            active_cache->keep(skill, fmt, built);
        prepared.push_back(std::move(built));
    }
    if (pinned)
        active_cache->keep_pinned(fmt, prepared);
    return prepared;
}

PreparedSkills prepare_skills(const Json& skills, std::string_view fmt) {
    if (!skills.is_array())
        return {};
    // The span views the array's own storage, so its address can still match a pinned list.
    return prepare_skills(std::span<const Json>(skills.get_ref<const Json::array_t&>()), fmt);
}

void write_prepared_skills(const stdfs::path& target_dir, const PreparedSkills& skills,
                           const SkillDirOptions& options) {
    // Without a given root, the workspace is taken to be two levels up: /w/.agents/skills gives
    // /w.
    const stdfs::path root = options.workspace_root
                                 ? *options.workspace_root
                                 : stdfs::absolute(target_dir).parent_path().parent_path();
    const stdfs::path dir = resolve_in_workspace(root, target_dir);
    // Each unchanged skill file is compared under one descriptor of the resolved folder, no
    // link followed on the way: a file already as wanted costs one open and one read.
    const fd::UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::set<std::string> incoming;
    for (const auto& shared : skills) {
        const PreparedSkill& skill = *shared;
        if (!skill.slug) {
            logger().warning("Skipping skill with unsafe slug during sync write: {}",
                             skill.unsafe_message);
            continue;
        }
        // The slug is recorded before the size test, so a skill skipped for its length still
        // protects its existing file from pruning.
        incoming.insert(*skill.slug);
        if (skill.build_error)
            std::rethrow_exception(skill.build_error);
        // A text of no more bytes than the limit cannot hold more code points than it.
        if (skill.text.size() > options.max_size && text::length(skill.text) > options.max_size)
            continue;
        const std::string entry_name = std::string(MANAGED_PREFIX) + *skill.slug;
        // For slug "demo" and extension "md" this is the prefix followed by "demo/SKILL.md", or by
        // "demo.md" in the flat layout.
        const std::string relative = options.use_subdirs ? entry_name + "/SKILL." + options.file_ext
                                                         : entry_name + "." + options.file_ext;
        // Equal bytes that are not UTF-8 do not count as done: they go on to existing_text, which
        // raises the error.
        if (fs::holds_bytes_at(folder.get(), relative.c_str(), skill.text, fs::Links::refuse) &&
            text::is_valid_utf8(skill.text))
            continue;
        stdfs::path file;
        if (options.use_subdirs) {
            const stdfs::path entry = dir / entry_name;
            const auto entry_status = stdfs::symlink_status(entry);
            if (stdfs::is_symlink(entry_status))
                stdfs::remove(entry);
            // The status was read before a link was removed, so a former link is still not a
            // directory here and gets a real folder in its place.
            if (!stdfs::is_directory(entry_status))
                make_directory(entry);
            file = entry / ("SKILL." + options.file_ext);
        } else {
            file = dir / (entry_name + "." + options.file_ext);
        }
        auto status = stdfs::symlink_status(file);
        if (stdfs::is_symlink(status)) {
            stdfs::remove(file);
            // The link is gone, so the status is reset by hand; existing_text then reports no file
            // and the text is written anew, never through the link.
            status = stdfs::file_status(stdfs::file_type::not_found);
        }
        // An absent file compares unequal even to an empty text, so an empty skill text still
        // produces a file.
        if (existing_text(file, status) == skill.text)
            continue;
        replace_file(file, skill.text);
    }
    // Pruning comes after the loop, so an exception while writing leaves old entries in place. It
    // is also skipped when no platform slugs are found for the root.
    if (!options.prune || installed_platform_slugs(root).empty())
        return;
    prune(dir, incoming, options.use_subdirs);
}

// Agent::Cursor's own skill folder.
void write_cursor_skills(const stdfs::path& root, const PreparedSkills& skills) {
    write_editor_skills(root, ".cursor", skills, "mdc");
}

// Agent::Windsurf's own skill folder.
void write_windsurf_skills(const stdfs::path& root, const PreparedSkills& skills) {
    write_editor_skills(root, ".windsurf", skills, "md");
}

} // namespace detail

void write_skill_files_to_dir(const stdfs::path& target_dir, const Json& skills,
                              const SkillDirOptions& options) {
    detail::write_prepared_skills(target_dir, detail::prepare_skills(skills, options.fmt), options);
}

void write_skill_files_to_dir(const stdfs::path& target_dir, const std::vector<Json>& skills,
                              const SkillDirOptions& options) {
    detail::write_prepared_skills(
        target_dir, detail::prepare_skills(std::span<const Json>(skills), options.fmt), options);
}

namespace {

// A template, so that an array value and a vector each reach their own overload of
// write_skill_files_to_dir.
template <typename Skills>
void write_agents_skills_of(const stdfs::path& root, const Skills& skills) {
    const stdfs::path target = root / ".agents" / "skills";
    // Unlike the editor folders, .agents need not exist beforehand, so all missing levels are
    // made.
    make_directories(resolve_in_workspace(root, target));
    SkillDirOptions options;
    options.prune = false;
    options.workspace_root = root;
    write_skill_files_to_dir(target, skills, options);
}

} // namespace

void write_agents_skills(const stdfs::path& root, const Json& skills) {
    write_agents_skills_of(root, skills);
}

void write_agents_skills(const stdfs::path& root, const std::vector<Json>& skills) {
    write_agents_skills_of(root, skills);
}

void write_cursor_skills(const stdfs::path& root, const Json& skills) {
    detail::write_cursor_skills(root, detail::prepare_skills(skills, "skill_md"));
}

void write_windsurf_skills(const stdfs::path& root, const Json& skills) {
    detail::write_windsurf_skills(root, detail::prepare_skills(skills, "skill_md"));
}

// Looks only at the folder's direct entries and deletes regular files that have both the managed
// prefix and the extension; links and subfolders stay.
void cleanup_legacy_korvid_skill_files(const stdfs::path& legacy_dir, std::string_view extension,
                                       const std::optional<stdfs::path>& workspace_root) {
    if (!stdfs::is_directory(legacy_dir))
        return;
    const stdfs::path root =
        workspace_root ? *workspace_root : stdfs::absolute(legacy_dir).parent_path().parent_path();
    const stdfs::path dir = resolve_in_workspace(root, legacy_dir);
    // The extension is passed without its dot, while path::extension returns it with one: "mdc"
    // must become ".mdc" to match.
    const std::string suffix = "." + std::string(extension);
    for (const auto& entry : stdfs::directory_iterator(dir)) {
        if (!stdfs::is_regular_file(entry.symlink_status()))
            continue;
        const std::string name = entry.path().filename().string();
        if (!text::starts_with(name, MANAGED_PREFIX) || entry.path().extension() != suffix)
            continue;
        // A file that cannot be deleted is left behind and does not stop the sync.
        std::error_code ignored;
        stdfs::remove(entry.path(), ignored);
    }
}

} // namespace korvid::briefing
