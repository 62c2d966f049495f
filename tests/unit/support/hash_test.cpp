#include "korvid/support/hash.hpp"

#include <gtest/gtest.h>

namespace korvid::hash {
namespace {

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string_view("\0\xff", 2)),
              "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8");
}

TEST(Sha256, IncrementalEqualsOneShotAndResets) {
    const std::string million(1'000'000, 'a');
    Sha256 digest;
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

} // namespace
} // namespace korvid::hash
