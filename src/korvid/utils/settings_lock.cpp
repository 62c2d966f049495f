#include "korvid/utils/settings_lock.hpp"

#include "korvid/platform/settings.hpp"
#include "korvid/support/fs.hpp"

namespace korvid::settings_lock {

std::filesystem::path prepared_config_file() {
    std::filesystem::path file = settings::get_config_file();
    // A folder that cannot be made leaves the lock unguarded and the write to report it.
    (void)fs::make_dirs(file.parent_path(), 0700);
    return file;
}

} // namespace korvid::settings_lock
