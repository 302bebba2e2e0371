/*
 * Checks SHA-256 against fixed digests, then uses the one-shot result as the reference for input
 * fed in pieces and for files. The context calls go in the order init, any number of updates,
 * final.
 */
#include "common/sha256.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>

namespace {

struct TVector {
  std::string message;
  const char* digest;
};

// Other tests pick entries by position, [0] for the empty message and [1] for "abc", so new
// vectors belong after these. The length cases follow from the padding, which needs one marker
// byte and eight length bytes: 55 + 9 fills one 64-byte block exactly, while 56 needs a second
// block.
std::vector<TVector> Vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Lengths around the padding boundaries (55/56 and 119/120 bytes).
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
}

TEST(Sha256, StandardVectors) {
  for (const auto& v : Vectors()) {
    EXPECT_EQ(Sha256Hex(v.message), v.digest) << "length " << v.message.size();
  }
}

TEST(Sha256, PiecewiseUpdatesMatchOneShot) {
  std::string message;
  // The cast keeps the low eight bits, so the values run 3, 10, 17 and wrap around, which covers
  // bytes above 127 as well.
  for (int i = 0; i < 300; ++i) message += static_cast<char>(i * 7 + 3);
  const std::string whole = Sha256Hex(message);
  // Sizes around 64 leave the context with a partly filled, an exactly full and an overrun block.
  // The last piece may be short: 300 bytes in pieces of 127 go in as 127, 127 and 46.
  for (size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 127u}) {
    TSha256Ctx ctx;
    Sha256Init(ctx);
    for (size_t at = 0; at < message.size(); at += piece) {
      Sha256Update(ctx, message.data() + at, std::min(piece, message.size() - at));
    }
    EXPECT_EQ(Sha256Final(ctx), whole) << "pieces of " << piece;
  }
}

TEST(Sha256, ContextCanBeReusedAfterInit) {
  TSha256Ctx ctx;
  Sha256Init(ctx);
  Sha256Update(ctx, "xyz", 3);
  Sha256Final(ctx);
  // The second init must clear the state and the length counted so far, or "xyz" would still
  // influence the digest of "abc".
  Sha256Init(ctx);
  Sha256Update(ctx, "abc", 3);
  EXPECT_EQ(Sha256Final(ctx), Vectors()[1].digest);
}

TEST(FileSha256, HashesContentOrFails) {
  vt::TempDir dir;
  std::string big;
  // 200000 bytes are three full reads of 65536 and a rest of 3392, so both whole and partial reads
  // are hashed.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  const std::string empty = dir.Write("empty", "");
  const std::string large = dir.Write("large", big);  // spans several 64 KiB reads
  std::string digest;

  ASSERT_TRUE(FileSHA256(empty, digest));
  EXPECT_EQ(digest, Vectors()[0].digest);
  ASSERT_TRUE(FileSHA256(large, digest));
  EXPECT_EQ(digest, Sha256Hex(big));

  for (const std::string& bad : {dir.File("missing"), dir.path()}) {
    // A failure must clear the digest, so that a caller cannot go on with the value of an earlier
    // file.
    digest = "stale";
    EXPECT_FALSE(FileSHA256(bad, digest)) << bad;
    EXPECT_EQ(digest, "") << bad;
  }
}

}  // namespace
