/*
 * Loads a YAML file into a result that tells an absent file, a present but unusable one and a
 * valid one apart; the writer calls the same reader first, to decide whether the old bytes must be
 * copied aside before the file is replaced.
 */
#include "korvid/platform/config_file.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <system_error>

namespace korvid::config_file {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.platform.configfile");
}

} // namespace

Loaded read_mapping(const std::filesystem::path& file) {
    Loaded loaded;
    loaded.present = fs::present(file, fs::Links::refuse);
    if (!loaded.present)
        return loaded;
    const auto text = fs::read_file(file);
    // Returns with present true and valid false, the pair that makes write_mapping keep the old
    // bytes.
    if (!text) {
        logger().debug("Configuration file unreadable: {}", text.error().message());
        return loaded;
    }
    try {
        json::Json value = yaml::load(*text);
        // A null document leaves mapping at its default, the empty object, so callers get an
        // object here too.
        if (value.is_null()) {
            loaded.valid = true;
        } else if (value.is_object()) {
            loaded.mapping = std::move(value);
            loaded.valid = true;
        } else {
            logger().debug("Configuration file is not a mapping: {}", file.string());
        }
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Configuration file unparseable: {}", file.string());
    }
    return loaded;
}

std::filesystem::path invalid_copy_path(const std::filesystem::path& file) {
    auto copy = file;
    // Appends to the file name itself, where /= would name a child: config.yaml gives
    // config.yaml.invalid.
    copy += ".invalid";
    return copy;
}

void write_mapping(const std::filesystem::path& file, const json::Json& mapping,
                   const fs::WriteOptions& options) {
    const Loaded current = read_mapping(file);
    if (current.present && !current.valid) {
        // Loaded carries no raw text, so the bytes are read again; a failure here throws before
        // anything is written.
        const auto bytes = fs::read_file(file);
        if (!bytes)
            throw std::filesystem::filesystem_error(
                "refusing to replace a configuration file that cannot be read (" +
                    bytes.error().doing + ")",
                file, std::error_code(bytes.error().code, std::generic_category()));
        // The copy must come first: if it throws, the replacement below never runs.
        fs::atomic_write(invalid_copy_path(file), *bytes, options);
    }
    fs::atomic_write(file, yaml::dump(mapping), options);
}

} // namespace korvid::config_file
