#include "korvid/utils/settings_lock.hpp"

#include "korvid/platform/config_file.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/support/fs/fs.hpp"

namespace korvid::settings_lock {

std::filesystem::path prepared_config_file() {
    std::filesystem::path file = settings::get_config_file();
    // A folder that cannot be made leaves the lock unguarded and the write to report it.
    (void)fs::make_dirs(file.parent_path(), 0700);
    return file;
}

void remove_dead_temps_of_copy(const std::filesystem::path& config_file) noexcept {
    try {
        (void)fs::remove_dead_temps(config_file::invalid_copy_path(config_file));
    } catch (...) {
        // A sweep that cannot run leaves the files for the next holder.
    }
}

} // namespace korvid::settings_lock
