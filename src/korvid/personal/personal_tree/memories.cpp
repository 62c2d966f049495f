// Personal memories: one front-matter document per key in memory/, archived ones moved aside
// into memory/.archive/. The archive state is nothing but the folder a file stands in.

#include "korvid/personal/personal_tree/personal_tree.hpp"

#include "korvid/utils/memory_key.hpp"

#include <fmt/format.h>

namespace korvid::personal_tree {
namespace {

// Reads, writes and moves memory files, with the key taken from the file name. Saving checks the
// category, then the key, and only then resolves a path, looks for an archived file of that key
// and writes the header and body. Archiving and restoring are one rename between the two folders,
// run in either direction.
std::string categories_list() {
    std::string out;
    for (const auto category : memory_key::VALID_MEMORY_CATEGORIES) {
        if (!out.empty())
            out += ", ";
        out += category;
    }
    return out;
}

bool is_valid_category(std::string_view category) {
    for (const auto valid : memory_key::VALID_MEMORY_CATEGORIES) {
        if (valid == category)
            return true;
    }
    return false;
}

// An absent value becomes an explicit null, so both source keys stand in every header written
// here, whereas description and tags are left out when absent or empty.
Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json memory_header(const MemoryInput& memory) {
    Json header = Json::object();
    header["name"] = memory.name;
    header["category"] = memory.category;
    header["source_agent"] = optional_text(memory.source_agent);
    header["source_tool"] = optional_text(memory.source_tool);
    header["updated_at"] = detail::now_iso();
    if (memory.description && !memory.description->empty())
        header["description"] = *memory.description;
    if (memory.tags && !memory.tags->empty())
        header["tags"] = *memory.tags;
    return header;
}

} // namespace

Json load_personal_memories(bool archived) {
    const stdfs::path base = memory_dir();
    Json memories = Json::array();
    // Folders, unreadable files and files that are not UTF-8 are skipped alike.
    for (auto& [key, content] :
         detail::read_documents(archived ? base / ".archive" : base, detail::is_memory_key)) {
        // A document without a usable header is still listed, with empty metadata.
        auto [metadata, body] = detail::parse_frontmatter(content);
        Json memory = Json::object();
        memory["contextType"] = "memory:" + key;
        memory["content"] = std::move(body);
        memory["metadata"] = std::move(metadata);
        memory["scope"] = "personal";
        // The status follows from the folder that was read; nothing in the header can change it.
        memory["status"] = archived ? "archived" : "active";
        memories.push_back(std::move(memory));
    }
    return memories;
}

std::string save_personal_memory(const MemoryInput& memory) {
    // The comparison is exact, with no trimming or case folding, and comes first so that a refusal
    // touches no file.
    if (!is_valid_category(memory.category))
        throw PersonalContextError(
            fmt::format("invalid category '{}': one of {}", memory.category, categories_list()));
    // The key is checked before the tree is resolved, so a refused key migrates nothing.
    std::string key = validate_memory_key(memory.key && !memory.key->empty()
                                              ? *memory.key
                                              : memory_key::slugify_memory_key(memory.name));
    const stdfs::path target = detail::memory_path(key);
    // Saving now would leave the key in both folders, and set_personal_memory_archived would then
    // refuse to move it either way because its destination exists.
    if (stdfs::exists(detail::archived_memory_path(key)))
        throw PersonalContextError(
            fmt::format("memory '{}' is archived — restore it before saving", key));
    detail::atomic_write(target, emit_frontmatter(memory_header(memory), memory.content));
    return key;
}

void set_personal_memory_archived(std::string_view key, bool archived) {
    // Called only for its throw: as in saving, a bad key is refused before memory_path resolves
    // the tree.
    validate_memory_key(key);
    const stdfs::path active = detail::memory_path(key);
    const stdfs::path stored = detail::archived_memory_path(key);
    const stdfs::path& source = archived ? active : stored;
    const stdfs::path& destination = archived ? stored : active;
    if (!stdfs::exists(source))
        throw PersonalContextError(
            fmt::format("{} memory '{}' does not exist", archived ? "active" : "archived", key));
    // A POSIX rename replaces an existing file silently, so the destination has to be tested
    // beforehand.
    if (stdfs::exists(destination))
        throw PersonalContextError(
            fmt::format("memory '{}' already exists at the destination", key));
    // The rename creates no folders, and .archive may not exist before the first memory is
    // archived.
    detail::make_private_dirs(destination.parent_path());
    // The text moves unchanged, so updated_at still tells when the memory was last saved, not when
    // it was moved.
    stdfs::rename(source, destination);
}

} // namespace korvid::personal_tree
