/*
 * Checks a gzip writer and its CRC routine against zlib's own inflate and crc32. The round-trip
 * tests create a writer, let Compress and FinishMember append to one growing string, and decode
 * that string with Gunzip, while kHeader and Le32At check the bytes around the deflate data. A
 * writer takes Compress calls until FinishMember has written the trailer; from then on Compress
 * fails.
 */
#include "srv_gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "support/test_support.hpp"

namespace {

// Inflates a gzip member, complete or cut after a sync flush. `complete`
// tells whether the stream end with a valid trailer was reached.
std::string Gunzip(const std::string& data, bool* complete = nullptr) {
  z_stream s{};
  // Adding 16 to the largest window size, 15, makes zlib expect a gzip header and trailer instead
  // of a zlib one.
  EXPECT_EQ(inflateInit2(&s, 16 + 15), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  // A cut member ends this loop with Z_BUF_ERROR, once the input is used up and inflate can make
  // no more progress; a whole one ends it with Z_STREAM_END.
  while (rc == Z_OK) {
    char buf[16384];
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  }
  EXPECT_TRUE(rc == Z_STREAM_END || rc == Z_BUF_ERROR) << rc;
  // Leftover input after the trailer also counts as incomplete, so stray bytes behind the member
  // are noticed.
  if (complete) *complete = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  return out;
}

uint32_t Le32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down: 26 39 F4 CB in the string becomes 0xCBF43926.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The length is given because the literal holds zero bytes; without it the string would end after
// three.
const std::string kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);

TEST(Crc32Update, MatchesTheStandardCrc) {
  EXPECT_EQ(Crc32Update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32Update(0, "", 0), 0u);
  std::string data = vt::RandomBytes(100000, 1);
  uint32_t pieces = 0;
  // Chaining must not depend on the split: 128 pieces of 777 bytes and a last one of 544.
  for (size_t at = 0; at < data.size(); at += 777)
    pieces = Crc32Update(pieces, data.data() + at, std::min<size_t>(777, data.size() - at));
  EXPECT_EQ(pieces, crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

TEST(TGzip, EmptyBodyIsHeaderEndBlockAndZeroTrailer) {
  auto gz = TGzip::Create(6);
  ASSERT_TRUE(gz);
  std::string out, error;
  ASSERT_TRUE(gz->FinishMember(out, &error)) << error;
  // Header and trailer take 10 + 8 bytes, so an empty body still needs at least one byte of
  // deflate data between them.
  ASSERT_GT(out.size(), 18u);
  EXPECT_EQ(out.substr(0, 10), kHeader);
  EXPECT_EQ(out.substr(out.size() - 8), std::string(8, '\0'));
  bool complete = false;
  EXPECT_EQ(Gunzip(out, &complete), "");
  EXPECT_TRUE(complete);
}

TEST(TGzip, FlushedPiecesInflateAsTheyArrive) {
  auto gz = TGzip::Create(1);
  ASSERT_TRUE(gz);
  const std::string pieces[] = {"first piece of the body, ", std::string(300, 'x'), "", "last"};
  std::string sent, given;
  for (const auto& piece : pieces) {
    ASSERT_TRUE(gz->Compress(piece.data(), piece.size(), true, sent));
    given += piece;
    // Starts as true so that the check below fails unless Gunzip really clears it.
    bool complete = true;
    EXPECT_EQ(Gunzip(sent, &complete), given);
    EXPECT_FALSE(complete);
  }
  EXPECT_EQ(sent.substr(0, 10), kHeader);
  ASSERT_TRUE(gz->FinishMember(sent));
  // The trailer is the CRC of the uncompressed bytes, then their count, both low byte first.
  EXPECT_EQ(Le32At(sent, sent.size() - 8), crc32(0, reinterpret_cast<const Bytef*>(given.data()), given.size()));
  EXPECT_EQ(Le32At(sent, sent.size() - 4), given.size());

  // The system's gzip tool accepts the member too.
  vt::TempDir dir;
  std::string file = dir.Write("body.gz", sent);
  vt::RunResult r = vt::Run({"/bin/sh", "-c", "gzip -dc < '" + file + "'"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, given);
}

TEST(TGzip, LargeBodiesRoundTripWithAndWithoutFlush) {
  // Random bytes do not compress, so one call yields more than one 64 KiB
  // output area; the text part compresses well and is held back until finish.
  const std::string bodies[] = {vt::RandomBytes(1 << 20, 2), std::string(3 << 20, 'a') + vt::RandomBytes(5000, 3)};
  for (bool flush : {false, true}) {
    for (const auto& body : bodies) {
      auto gz = TGzip::Create(6);
      ASSERT_TRUE(gz);
      std::string member;
      ASSERT_TRUE(gz->Compress(body.data(), body.size() / 2, flush, member));
      ASSERT_TRUE(gz->Compress(body.data() + body.size() / 2, body.size() - body.size() / 2, flush, member));
      ASSERT_TRUE(gz->FinishMember(member));
      bool complete = false;
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
      EXPECT_TRUE(Gunzip(member, &complete) == body) << "flush=" << flush;
      EXPECT_TRUE(complete);
      EXPECT_EQ(gz->Size(), body.size());
    }
  }
}

TEST(TGzip, FinishOnceAndRefuseAfterwards) {
  auto gz = TGzip::Create(9);
  ASSERT_TRUE(gz);
  std::string out, error;
  ASSERT_TRUE(gz->Compress("abc", 3, false, out));
  EXPECT_EQ(out, kHeader);  // deflate keeps the three bytes back
  // A null pointer is accepted with length zero and adds no output.
  ASSERT_TRUE(gz->Compress(nullptr, 0, false, out));
  EXPECT_EQ(out, kHeader);
  ASSERT_TRUE(gz->FinishMember(out));
  EXPECT_EQ(Gunzip(out), "abc");
  EXPECT_TRUE(gz->Finished());
  const size_t finished_size = out.size();
  // A second finish succeeds but appends nothing; another trailer would spoil the member.
  ASSERT_TRUE(gz->FinishMember(out));
  EXPECT_EQ(out.size(), finished_size);
  EXPECT_FALSE(gz->Compress("x", 1, true, out, &error));
  EXPECT_NE(error, "");
}

TEST(TGzip, CreateRefusesInvalidLevels) {
  // zlib takes levels -1 to 9, so 10 and -2 lie just outside either end.
  for (int level : {10, -2, 100}) {
    std::string error;
    EXPECT_EQ(TGzip::Create(level, &error), nullptr) << level;
    EXPECT_EQ(error, "deflateInit2 failed") << level;
  }
  // A writer dropped before it finished releases its stream (sanitizer build).
  auto gz = TGzip::Create(6);
  std::string out;
  ASSERT_TRUE(gz->Compress("unfinished", 10, false, out));
}

}  // namespace
