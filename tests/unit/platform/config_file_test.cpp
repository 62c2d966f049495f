/*
 * Plants an obstacle where a config file belongs and sends the read and then the write at it. The
 * read must not throw: it answers present but not valid and logs one debug message. The write must
 * throw, carrying the error code and the same reason the read logged. The log sink and threshold
 * are shared by the process, so they are changed just around the read.
 */
#include "korvid/platform/config_file.hpp"

#include "korvid/support/log.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sys/stat.h>

namespace korvid::config_file {
namespace {

namespace stdfs = std::filesystem;

// Something stands where the file belongs that cannot be read as one: the write refuses to
// replace it and says why, with the system's own reason.
TEST(ConfigFile, AnUnreadableFileIsNotReplacedAndTheRealReasonIsGiven) {
    struct Row {
        const char* what;
        std::function<void(const stdfs::path&)> plant;
        int code;
        const char* reason;
    } rows[] = {
        {"a directory", [](const stdfs::path& p) { stdfs::create_directories(p / "inside"); },
         EISDIR, "cannot read"},
        {"a named pipe", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         EINVAL, "refusing to read a pipe or socket"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const testkit::TempDir dir;
        const auto file = dir / "config.yaml";
        row.plant(file);
        std::vector<std::string> debug;
        log::set_threshold(log::Level::Debug);
        log::set_sink([&](log::Level, std::string_view, std::string_view message) {
            debug.emplace_back(message);
        });
        const Loaded loaded = read_mapping(file);
        log::set_sink(nullptr);
        log::set_threshold(log::Level::Warning);
        EXPECT_TRUE(loaded.present);
        EXPECT_FALSE(loaded.valid);
        // Fatal on a mismatch, since the next line indexes the first element.
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_NE(debug[0].find(row.reason), std::string::npos) << debug[0];

        try {
            write_mapping(file, json::Json{{"a", 1}}, {});
            ADD_FAILURE() << "replaced";
        } catch (const stdfs::filesystem_error& e) {
            EXPECT_EQ(e.code().value(), row.code) << e.what();
            EXPECT_NE(std::string(e.what()).find(row.reason), std::string::npos) << e.what();
        }
        // With an error code passed in, a failing status lookup answers false instead of throwing
        // out of the test.
        std::error_code ec;
        EXPECT_FALSE(stdfs::is_regular_file(file, ec));
        EXPECT_FALSE(stdfs::exists(dir / "config.yaml.invalid"));
    }
}

} // namespace
} // namespace korvid::config_file
