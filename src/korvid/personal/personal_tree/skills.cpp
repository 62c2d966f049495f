// Personal skills: skills/<slug>/SKILL.md in the agents' native skill form.

#include "korvid/personal/personal_tree/personal_tree.hpp"

#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"

#include <fmt/format.h>

namespace korvid::personal_tree {
namespace {

// The stored text: content that carries its own header is kept as given (one final line end
// added when missing); otherwise a minimal header goes in front of it.
std::string skill_text(const SkillInput& skill) {
    // Leading white space is ignored for this test only and stays in the stored text. In this
    // branch the input's name and description are not written anywhere.
    if (text::starts_with(text::lstrip(skill.content), "---")) {
        std::string out = skill.content;
        if (!text::ends_with(out, "\n"))
            out += '\n';
        return out;
    }
    Json header = Json::object();
    header["name"] = skill.name;
    header["description"] = skill.description ? *skill.description : std::string();
    header["source"] = "korvid-personal";
    return emit_frontmatter(header, skill.content);
}

} // namespace

Json load_personal_skills() {
    Json skills = Json::array();
    // The slug is the folder's name, whatever name the header gives.
    for (const auto& [slug, content] :
         detail::read_documents(skills_dir(), detail::is_skill_slug, "SKILL.md"))
        skills.push_back(skill_record(slug, content, "personal"));
    return skills;
}

std::string save_personal_skill(const SkillInput& skill) {
    // An empty slug counts as none. A given slug is checked but not repaired: "My Skill" is
    // refused as a slug, while as a name it becomes "my-skill".
    std::string slug = validate_skill_slug(
        skill.slug && !skill.slug->empty() ? *skill.slug : slugify_skill_name(skill.name));
    // The slug has passed its check by now, so joining it cannot lead out of the skills folder.
    const stdfs::path target = skills_dir() / slug / "SKILL.md";
    // With force only SKILL.md is replaced; other files in the skill's folder stay.
    if (fs::present(target) && !skill.force)
        throw PersonalContextError(
            fmt::format("a skill '{}' already exists — use --force to overwrite", slug));
    detail::atomic_write(target, skill_text(skill));
    return slug;
}

Json skill_record(std::string_view slug, const std::string& content, std::string_view source) {
    // Only the metadata is taken from the parse; without a usable header the defaults below apply.
    const Json header = detail::parse_frontmatter(content).metadata;
    Json metadata = Json::object();
    metadata["name"] = json::member_or(header, "name", std::string(slug));
    metadata["description"] = json::member_or(header, "description", "");
    metadata["category"] = json::member_or(header, "type", "skill");
    Json record = Json::object();
    record["contextType"] = "skill:" + std::string(slug);
    // The full text including its header, unlike a memory record, which carries just the body.
    record["content"] = content;
    record["source"] = std::string(source);
    record["metadata"] = std::move(metadata);
    return record;
}

} // namespace korvid::personal_tree
