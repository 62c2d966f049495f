// Personal docs (docs/<slug>.md, written by hand, read here) and the tree's summary counts.

#include "korvid/config/usertree.hpp"

#include "korvid/support/text.hpp"

namespace korvid::usertree {

// Reads the folder afresh and returns one object per accepted file, in file name order. Entries
// that do not qualify are skipped without an error.
Json load_personal_docs() {
    const stdfs::path dir = docs_dir();
    Json docs = Json::array();
    // With the error code overload, a folder that is missing or cannot be examined yields an empty
    // array instead of an exception.
    std::error_code ec;
    if (!stdfs::is_directory(dir, ec))
        return docs;
    for (const std::string& name : detail::sorted_entries(dir)) {
        if (!text::ends_with(name, ".md"))
            continue;
        // Drops the three characters of ".md". A file named just ".md" leaves an empty slug, which
        // the next check rejects.
        const std::string slug = name.substr(0, name.size() - 3);
        if (!detail::is_skill_slug(slug))
            continue;
        const auto content = detail::read_text(dir / name);
        if (!content)
            continue;
        auto [header, body] = detail::parse_frontmatter(*content);
        Json metadata = Json::object();
        // A key present in the header wins whatever its type, even null; the slug stands in only
        // when the key is absent.
        metadata["name"] = header.contains("name") ? header["name"] : Json(slug);
        metadata["description"] = header.contains("description") ? header["description"] : "";
        Json doc = Json::object();
        doc["contextType"] = "doc:" + slug;
        doc["content"] = std::move(body);
        doc["source"] = "personal";
        doc["metadata"] = std::move(metadata);
        docs.push_back(std::move(doc));
    }
    return docs;
}

Json personal_counts() {
    std::size_t rules = 0;
    const Json rules_by_section = load_personal_rules();
    for (const auto& [section, entries] : rules_by_section.items()) {
        // Sections whose value is not an object add nothing to the total.
        if (entries.is_object())
            rules += entries.size();
    }
    Json counts = Json::object();
    counts["rules"] = rules;
    counts["memories"] = load_personal_memories().size();
    counts["skills"] = load_personal_skills().size();
    return counts;
}

// Docs do not take part, so a tree that holds only docs counts as empty. Each call loads the
// rules, memories and skills again.
bool is_empty() {
    const Json counts = personal_counts();
    return counts["rules"] == 0 && counts["memories"] == 0 && counts["skills"] == 0;
}

} // namespace korvid::usertree
