// The cache loaders of the state commands: the map with both indexes for lookups and impact,
// and the map alone for the evidence of the views.

#include "korvid/commands/state/state.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <iostream>

namespace korvid::state {

LoadedMap load_map_or_exit(const stdfs::path& cache_dir, MapParts parts) {
    const stdfs::path map_path = cache_dir / "korvidmap.yaml";
    // Read where the sync writes it: a file a committed link holds is no cache.
    const stdfs::path placed = warnings::cache_file(cache_dir, "korvidmap.yaml");
    auto map_data = state_index::load_yaml_safe(placed);
    if (!map_data) {
        std::error_code ec;
        std::cout.flush();
        if (stdfs::symlink_status(placed, ec).type() != stdfs::file_type::not_found)
            std::cerr << "Error: korvidmap at " << map_path.string()
                      << " is corrupt or unparseable.\nRun 'korvid sync' to regenerate the cache."
                      << std::endl;
        else
            std::cerr << "Error: korvidmap not found at " << map_path.string()
                      << "\nRun 'korvid sync' to populate the cache." << std::endl;
        throw Exit{1};
    }
    LoadedMap loaded;
    if (parts == MapParts::MapOnly) {
        loaded.file_to_elements = state_index::build_file_to_elements(*map_data);
        return loaded;
    }
    const auto rules =
        state_index::load_yaml_safe(warnings::cache_file(cache_dir, "korvidrules.yaml"));
    loaded.has_rules = rules.has_value();
    loaded.state_data =
        state_index::load_yaml_safe(warnings::cache_file(cache_dir, "korvidstate.yaml"));
    loaded.file_to_elements = state_index::build_file_to_elements(*map_data);
    if (parts == MapParts::OneFile) {
        loaded.rules_data = rules;
        return loaded;
    }
    // The rules index tests every pattern against every known file: skipped without rules.
    if (rules && !rules->empty())
        loaded.file_to_rules = state_index::build_file_to_rules(*rules, loaded.file_to_elements);
    return loaded;
}

namespace detail {

std::optional<Json> load_map_data(const std::optional<stdfs::path>& cache_dir) {
    if (!cache_dir)
        return std::nullopt;
    const stdfs::path map_path = warnings::cache_file(*cache_dir, "korvidmap.yaml");
    std::error_code ec;
    if (stdfs::symlink_status(map_path, ec).type() == stdfs::file_type::not_found)
        return std::nullopt;
    Json doc;
    try {
        const std::string content = fs::read_file(map_path).value();
        if (!text::is_valid_utf8(content))
            throw YamlError("not UTF-8");
        doc = yaml::load(content);
    } catch (const std::exception&) {
        // Unreadable, undecodable or not YAML: the views go on without evidence.
        output::warning("Map cache is corrupt. Run [bold]korvid sync[/bold] to refresh.");
        return std::nullopt;
    }
    if (!doc.is_object())
        return std::nullopt;
    return doc;
}

} // namespace detail

} // namespace korvid::state
