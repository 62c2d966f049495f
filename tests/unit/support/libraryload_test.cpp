// libssl and libsimdjson are opened on first use, not linked. A program linked as korvid is
// (the load probe) does TLS and number parsing through them, in a process of its own, and
// gets the same answers a linked program gets.

#include "fakeservice/fake_socket.hpp"
#include "korvid/support/process.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace korvid {
namespace {

namespace stdfs = std::filesystem;

process::RunResult probe(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv{KORVID_LOADPROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions options;
    options.env_set = env;
    options.timeout_seconds = 30;
    return process::run(argv, options);
}

TEST(LibraryLoad, TheProbeLinksNeitherLibrary) {
    const auto needed = process::run({"readelf", "-d", KORVID_LOADPROBE});
    ASSERT_TRUE(needed.ok()) << needed.err;
    EXPECT_EQ(needed.out.find("libssl"), std::string::npos) << needed.out;
    EXPECT_EQ(needed.out.find("libsimdjson"), std::string::npos) << needed.out;
    const auto program = process::run({"readelf", "-d", KORVID_BINARY});
    ASSERT_TRUE(program.ok()) << program.err;
    for (const char* library : {"libssl", "libcrypto", "libsimdjson", "libstdc++", "libfmt"})
        EXPECT_EQ(program.out.find(library), std::string::npos) << library;
}

TEST(LibraryLoad, TlsThroughTheOpenedLibraryVerifiesThePeer) {
    const auto cert = testkit::make_self_signed();
    testkit::TempDir dir;
    testkit::write_file(dir / "ca.pem", cert.cert_pem);
    testkit::FakeSocket server(testkit::FakeSocket::Tls{cert.cert_pem, cert.key_pem});
    server.script([](testkit::SocketPeer& peer) {
        while (auto text = peer.receive())
            peer.send("echo:" + *text);
    });
    const auto trusted =
        probe({"wss", server.url(), "over tls"}, {{"SSL_CERT_FILE", (dir / "ca.pem").string()}});
    EXPECT_TRUE(trusted.ok()) << trusted.out << trusted.err;
    EXPECT_EQ(trusted.out, "echo:over tls\n");

    const auto untrusted =
        probe({"wss", server.url(), "over tls"}, {{"SSL_CERT_FILE", (dir / "none.pem").string()},
                                                  {"SSL_CERT_DIR", (dir / "none").string()}});
    EXPECT_EQ(untrusted.exit_code, 1) << untrusted.out << untrusted.err;
    EXPECT_NE(untrusted.out.find("certificate verify failed"), std::string::npos) << untrusted.out;
}

// Without a usable libssl every OpenSSL function answers as if nothing went wrong, which the
// TLS stream would take for a finished handshake and then spin on until its open timeout: the
// connection must fail at once and say why.
TEST(LibraryLoad, WithoutLibsslASecureConnectionFailsSayingWhy) {
    const std::string soname = "libssl.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);
    // The shared libcrypto this test runs with: a real library that has none of libssl's
    // functions.
    void* crypto = dlopen("libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION), RTLD_LAZY);
    ASSERT_NE(crypto, nullptr) << dlerror();
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(crypto, "OpenSSL_version"), &info), 0);
    const std::string libcrypto = info.dli_fname;

    const auto cert = testkit::make_self_signed();
    testkit::FakeSocket server(testkit::FakeSocket::Tls{cert.cert_pem, cert.key_pem});
    struct Case {
        const char* name;
        void (*make)(const stdfs::path& as, const std::string& libcrypto);
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a file that is not a library",
         [](const stdfs::path& as, const std::string&) { testkit::write_file(as, "not ELF"); },
         ": "},
        {"a library without libssl's functions",
         [](const stdfs::path& as, const std::string& real) { stdfs::create_symlink(real, as); },
         ": no SSL_"},
    };
    for (const Case& c : cases) {
        testkit::TempDir dir;
        c.make(dir / soname, libcrypto);
        const auto out =
            probe({"wss", server.url(), "over tls"}, {{"LD_LIBRARY_PATH", dir.path().string()}});
        EXPECT_EQ(out.exit_code, 1) << c.name << out.out << out.err;
        EXPECT_EQ(out.out.rfind("cannot load " + soname + c.reason, 0), 0U) << c.name << out.out;
    }
    EXPECT_TRUE(server.handshakes().empty());
}

// Number parsing reads constant tables the program copies from the library when it opens it:
// a missed or misplaced copy shows as wrong digits here.
TEST(LibraryLoad, NumbersParseAsALinkedParserParsesThem) {
    const std::vector<std::string> numbers = {
        "0",
        "-0",
        "1",
        "-17",
        "3.141592653589793",
        "2.2250738585072014e-308",
        "1.7976931348623157e308",
        "4.9e-324",
        "123456789012345678901234567890",
        "0.1",
        "1e23",
        "9007199254740993",
        "1.00000000000000011102230246251565404236316680908203125",
        "7.038531e-26",
        "1e-300",
        "-2.5e+10",
        "123.456e-7"};
    std::string json = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i)
        json += (i ? "," : "") + numbers[i];
    json += "]";
    const auto parsed = probe({"numbers", json});
    ASSERT_TRUE(parsed.ok()) << parsed.out << parsed.err;
    std::istringstream lines(parsed.out);
    for (const std::string& number : numbers) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << number;
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.17g", std::strtod(number.c_str(), nullptr));
        EXPECT_EQ(line, expected) << number;
    }
    // Error messages come from the library's table too.
    const auto refused = probe({"numbers", R"([1,"x"])"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "1\nThe JSON element does not have the requested type.\n");
}

} // namespace
} // namespace korvid
