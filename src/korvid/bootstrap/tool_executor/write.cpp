// The state writers: the agent's state, code map and rules replace the cache files of the
// platform directory, each as a whole.

#include "korvid/bootstrap/tool_executor/tool_executor.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"

#include <stdexcept>

namespace korvid::tool_executor {

std::string BootstrapToolExecutor::write_cache_file(std::string_view filename,
                                                    const Json& content) const {
    if (!content.is_string())
        throw ValueError("content must be a text");
    const std::string& text = content.get_ref<const std::string&>();
    if (text.size() > MAX_WRITE_BYTES)
        return "Error: Content too large (" + std::to_string(text.size()) + " bytes, max " +
               std::to_string(MAX_WRITE_BYTES) + "). Reduce output size.";
    try {
        // A reader of the cache must never meet a half-written file, nor a full disk leave an
        // empty one: the file is replaced whole, by rename. The platform directory is looked
        // at again, so a link put in its place since the session began cannot lead the write
        // out of the repository; a removed directory is not made again.
        auto dir = path_guard::resolve(cache_dir_.native());
        if (!cache_dir_inside_ || !dir.ok() || !text::starts_with(dir.path.native(), repo_prefix_))
            throw PlatformDirOutsideError("the platform directory leads outside the repository");
        fs::WriteOptions options;
        options.make_parents = false;
        fs::atomic_write(dir.path / filename, text, options);
    } catch (const std::filesystem::filesystem_error& e) {
        return "Error writing " + std::string(filename) + ": " + e.code().message();
    } catch (const std::exception& e) {
        return "Error writing " + std::string(filename) + ": " + e.what();
    }
    return "Wrote " + std::to_string(text::length(text)) + " chars to .korvid/.platform/" +
           std::string(filename);
}

std::string BootstrapToolExecutor::write_state(const Json& content) const {
    return write_cache_file("korvidstate.yaml", content);
}

std::string BootstrapToolExecutor::write_map(const Json& content) const {
    return write_cache_file("korvidmap.yaml", content);
}

std::string BootstrapToolExecutor::write_rules(const Json& content) const {
    return write_cache_file("korvidrules.yaml", content);
}

} // namespace korvid::tool_executor
