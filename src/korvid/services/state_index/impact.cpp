// The impact of changed or planned files: the elements they touch, the rules that apply to
// them, the files no element claims; for the staged change also its names and its digest.

#include "korvid/services/state_index/state_index.hpp"

#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/hash.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

namespace korvid::state_index {

namespace {

// Changed paths go in and a record of touched elements, applicable rules and unclaimed files comes
// out. analyze_plan_impact does the lookups on two ready indexes; impact_for_files loads the
// documents, builds those indexes and moves the result into its record; derive_staged_impact feeds
// it the names git lists as staged and adds the digest. The rule index is built from the element
// index, so the element index comes first. Loading and git steps catch std::exception, log a
// fallback and leave their part empty, so a failed step does not stop the next.
const log::Logger& logger() {
    return log::get("korvid_gatekit.services.watchfacts");
}

// The staged names in git's order, each as itself (NUL-separated output); names without a
// character other than white space are left out.
std::vector<std::string> staged_names(const stdfs::path& repo_root) {
    std::vector<std::string> names;
    const auto result =
        git_runner::run(repo_root, {"diff", "--cached", "--name-only", "-z", "--no-color"});
    if (!result.started || result.timed_out)
        return names;
    std::size_t start = 0;
    const std::string_view out(result.out);
    while (start < out.size()) {
        // A last name without a closing NUL runs to the end of the output. For "a.c", NUL, "b.c",
        // NUL (8 bytes) the ends are 3 and 7 and the starts 0, 4 and 8, where the loop stops.
        std::size_t end = out.find('\0', start);
        if (end == std::string_view::npos)
            end = out.size();
        std::string name = text::decode_utf8_replace(out.substr(start, end - start));
        if (!text::strip(name).empty())
            names.push_back(std::move(name));
        start = end + 1;
    }
    return names;
}

} // namespace

PlanImpact analyze_plan_impact(const std::vector<std::string>& file_paths,
                               const FileToElements& file_to_elements,
                               const FileToRules& file_to_rules) {
    PlanImpact impact;
    for (const auto& path : file_paths) {
        const auto elements = lookup_elements(path, file_to_elements);
        if (elements.empty())
            impact.unmapped.insert(path);
        for (const auto& dot_path : elements)
            impact.touched[dot_path].insert(path);
        for (auto& rule : lookup_rules_suffix(path, file_to_rules)) {
            // The slug is copied first because the next line moves the rule away, and the key must
            // not refer to a moved-from string. When two rules share a slug, the later entry
            // replaces the earlier one.
            const std::string slug = rule.slug;
            impact.triggered_rules.insert_or_assign(slug, std::move(rule));
        }
    }
    return impact;
}

ImpactRecord impact_for_files(const stdfs::path& repo_root,
                              const std::vector<std::string>& staged_files) {
    ImpactRecord record;
    if (staged_files.empty())
        return record;
    try {
        const auto documents = context_cache::load_map_and_rules(repo_root);
        // Without a map the files are not listed as unmapped: has_map stays false, which tells "no
        // map" apart from "no element claims these".
        if (!documents.code_map || documents.code_map->empty())
            return record;
        const FileToElements file_to_elements = build_file_to_elements(*documents.code_map);
        // Missing or empty rules only leave the rule index empty; elements and unmapped files are
        // still worked out.
        const FileToRules file_to_rules =
            documents.rules && !documents.rules->empty()
                ? build_file_to_rules(*documents.rules, file_to_elements)
                : FileToRules{};
        PlanImpact impact = analyze_plan_impact(staged_files, file_to_elements, file_to_rules);
        record.affected_elements = std::move(impact.touched);
        record.applicable_rules = std::move(impact.triggered_rules);
        // The set iterates in sorted order, which is what keeps this list sorted.
        record.unmapped_files.assign(impact.unmapped.begin(), impact.unmapped.end());
        record.has_map = true;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "impact of changed files skipped (best-effort)");
        // A fresh record, so that nothing filled in before the exception reaches the caller.
        return ImpactRecord{};
    }
    return record;
}

StagedImpact derive_staged_impact(const stdfs::path& repo_root) {
    StagedImpact out;
    try {
        out.staged_files = staged_names(repo_root);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "staged names skipped (best-effort)");
    }
    try {
        // The same digest `korvid attest` checks; the digest of no patch means nothing staged.
        auto digest = staged_hash::get_staged_diff_hash(repo_root);
        if (digest && *digest != hash::sha256_hex(""))
            out.staged_diff_hash = std::move(digest);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "staged digest skipped (best-effort)");
    }
    // After a failed name step the list is empty, and this gives an empty record without reading a
    // document.
    out.impact = impact_for_files(repo_root, out.staged_files);
    return out;
}

Json to_json(const ImpactRecord& impact) {
    Json out = Json::object();
    Json elements = Json::object();
    for (const auto& [dot_path, files] : impact.affected_elements)
        elements[dot_path] = Json(std::vector<std::string>(files.begin(), files.end()));
    out["affected_elements"] = std::move(elements);
    Json rules = Json::object();
    for (const auto& [slug, rule] : impact.applicable_rules)
        rules[slug] = to_json(rule);
    out["applicable_rules"] = std::move(rules);
    out["unmapped_files"] = impact.unmapped_files;
    out["has_map"] = impact.has_map;
    return out;
}

Json to_json(const StagedImpact& impact) {
    // The staged keys join the impact's own keys in one flat object, with no nested level for the
    // impact.
    Json out = to_json(impact.impact);
    out["staged_files"] = impact.staged_files;
    // The key is present even without a digest; its value is then null.
    out["staged_diff_hash"] = impact.staged_diff_hash ? Json(*impact.staged_diff_hash) : Json();
    return out;
}

} // namespace korvid::state_index
