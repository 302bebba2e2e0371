// gzip writer: turns one response body into one gzip member piece by piece,
// so a body of unknown length can be compressed while it streams. zlib does
// the raw deflate; this unit writes the header and the CRC-32 / length
// trailer. The response writer makes one TGzip per compressed body, passes
// every piece through Compress and ends with FinishMember. Failures come
// back as false plus a message; nothing throws.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// CRC-32 of gzip and zlib continued over the bytes; start with 0.
uint32_t Crc32Update(uint32_t crc, const void* data, size_t count);

class TGzip {
 public:
  // Null and `error` = "deflateInit2 failed" when zlib refuses the level
  // (valid levels are 1..9, and -1 for zlib's default).
  static std::unique_ptr<TGzip> Create(int level, std::string* error = nullptr);
  ~TGzip();
  // Only Create can make the key; the constructor is public for make_unique.
  class TKey {
    friend class TGzip;
    TKey() = default;
  };
  explicit TGzip(TKey) {}
  TGzip(const TGzip&) = delete;
  TGzip& operator=(const TGzip&) = delete;

  // Appends to `out` the bytes produced by this call (the header on the first
  // call; possibly nothing). With `flush` everything given so far can be
  // inflated from what has been produced. False with "deflate failed: <code>".
  bool Compress(const void* data, size_t count, bool flush, std::string& out, std::string* error = nullptr);

  // Appends the rest of the deflate stream and the 8-byte trailer; nothing
  // when already finished. False with "deflate finish failed: <code>".
  bool FinishMember(std::string& out, std::string* error = nullptr);

  int Level() const { return level_; }
  uint32_t Crc() const { return crc_; }
  uint32_t Size() const { return size_; }  // uncompressed bytes modulo 2^32
  bool Finished() const { return finished_; }

 private:
  void AppendHeaderOnce(std::string& out);
  // One deflate call into the output area; its bytes are appended to out.
  int DeflateInto(int mode, std::string& out);

  z_stream stream_{};
  std::unique_ptr<unsigned char[]> area_;
  uint32_t crc_ = 0;
  uint32_t size_ = 0;
  bool header_written_ = false;
  bool finished_ = false;
  int level_ = 0;
};
