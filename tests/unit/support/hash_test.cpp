/*
 * Checks SHA-256 in its three forms: one call on a string, an object fed piece by piece, and a
 * file read from disk. Fixed digests anchor the string form, which then serves as the yardstick
 * for the other two. File errors must come back as errno codes.
 */
#include "korvid/support/hash.hpp"

#include "testkit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

namespace korvid::hash {
namespace {

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The length is given because a string_view made from the bare literal would end at the NUL
    // and hash nothing.
    EXPECT_EQ(sha256_hex(std::string_view("\0\xff", 2)),
              "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8");
}

TEST(Sha256, IncrementalEqualsOneShotAndResets) {
    const std::string million(1'000'000, 'a');
    Sha256 digest;
    // 4093 is no multiple of SHA-256's 64-byte block, so pieces end inside blocks. substr shortens
    // the last piece to the 1308 bytes that remain.
    for (std::size_t at = 0; at < million.size(); at += 4093)
        digest.update(std::string_view(million).substr(at, 4093));
    EXPECT_EQ(digest.hex_digest(),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(sha256_hex(million),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // After a digest the object starts over.
    digest.update("abc");
    EXPECT_EQ(digest.hex_digest(), sha256_hex("abc"));
}

TEST(Sha256, FileDigestStreamsChunksAndKeepsTheReason) {
    const testkit::TempDir dir("korvid-hash");
    // Empty, one byte, and sizes about the reader's 64 KiB chunk.
    for (const std::size_t size : {0, 1, 65535, 65536, 65537, 3 * 65536 + 5}) {
        std::string bytes(size, 'k');
        // Every seventh byte depends on its position, so chunks swapped or read twice would change
        // the digest, which a run of equal letters would hide.
        for (std::size_t i = 0; i < size; i += 7)
            bytes[i] = static_cast<char>(i % 256);
        testkit::write_file(dir / "f", bytes);
        EXPECT_EQ(sha256_file(dir / "f"), sha256_hex(bytes)) << size;
    }
    const auto missing = sha256_file(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    const auto folder = sha256_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, EISDIR);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const auto pipe = sha256_file(dir / "pipe"); // with no writer: answered, not waited on
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().code, EINVAL);
}

} // namespace
} // namespace korvid::hash
