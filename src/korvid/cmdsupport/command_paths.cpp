// The walk of the command tree for the usage histogram.

#include "korvid/cmdsupport/command_paths.hpp"

#include "korvid/platform/cli_host.hpp"
#include "korvid/support/text/text.hpp"

#include <CLI/CLI.hpp>

namespace korvid::command_paths {
namespace {

void walk(const CLI::App& group, const std::string& prefix, usage_count::KeySet& out) {
    for (const CLI::App* command : group.get_subcommands([](const CLI::App*) { return true; })) {
        const std::string& name = command->get_name();
        if (name.empty()) // an option group, not a command
            continue;
        const std::string path = std::string(text::strip(prefix + " " + name));
        out.insert(path);
        walk(*command, path, out);
    }
}

} // namespace

usage_count::KeySet paths_of(const CLI::App* root) {
    usage_count::KeySet found;
    if (root)
        walk(*root, "", found);
    return found;
}

void install() noexcept {
    usage_count::set_command_paths([] { return paths_of(cli_host::root_app()); });
}

} // namespace korvid::command_paths
