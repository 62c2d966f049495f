#include "korvid/utils/memory_cache.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

namespace korvid::memory_cache {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.utils.memorycache");
}

} // namespace

using json::Json;
namespace stdfs = std::filesystem;

std::optional<Json> read_cache(const std::filesystem::path& repo_root) noexcept {
    try {
        // Read only where the sync writes it: a committed link that leads out reads as no cache.
        const auto place =
            warnings::placed(confine::file_to_read(repo_root, paths::memories_file(repo_root)));
        if (!place)
            return std::nullopt;
        const stdfs::path& path = *place;
        if (!fs::present(path))
            return std::nullopt;
        const auto bytes = fs::read_file(path);
        if (!bytes || !text::is_valid_utf8(*bytes))
            return std::nullopt;
        auto value = json::parse(*bytes);
        if (!value)
            return std::nullopt;
        if (value->is_array())
            return value;
        if (!value->is_object())
            return Json::array();
        const auto it = value->find("memories");
        if (it == value->end())
            return Json::array();
        // An older cache whose list is not a list is not one this system wrote.
        return it->is_array() ? std::optional<Json>(*it) : std::nullopt;
    } catch (...) {
        fail_soft::fell_back(logger(), "read_cache fell back");
        return std::nullopt;
    }
}

} // namespace korvid::memory_cache
