// Personal docs (docs/<slug>.md, written by hand, read here) and the tree's summary counts.

#include "korvid/personal/personal_tree/personal_tree.hpp"

namespace korvid::personal_tree {

Json load_personal_docs() {
    Json docs = Json::array();
    for (auto& [slug, content] : detail::read_documents(docs_dir(), detail::is_skill_slug)) {
        auto [header, body] = detail::parse_frontmatter(content);
        Json metadata = Json::object();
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
        if (entries.is_object())
            rules += entries.size();
    }
    Json counts = Json::object();
    counts["rules"] = rules;
    counts["memories"] = load_personal_memories().size();
    counts["skills"] = load_personal_skills().size();
    return counts;
}

bool is_empty() {
    const Json counts = personal_counts();
    return counts["rules"] == 0 && counts["memories"] == 0 && counts["skills"] == 0;
}

} // namespace korvid::personal_tree
