/*
 * Wraps zlib's raw deflate output in a gzip member. Create starts the stream, Compress adds its
 * input to the checksum and length before deflating it, and FinishMember drains zlib and builds
 * the trailer from those two totals. finished_ tells whether zlib's state is gone: it blocks
 * further input and keeps the destructor from calling deflateEnd again.
 */
#include "srv_gzip.hpp"

namespace {

constexpr size_t kOutChunk = 65536;
// zlib counts input in uInt, so pieces are fed in slices well below 4 GiB.
constexpr size_t kMaxSlice = size_t{1} << 20;

// Least significant byte first, as the gzip trailer requires: 0x01020304 is appended as 04 03 02
// 01.
void AppendLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void SetError(std::string* error, const char* prefix, int code) {
  if (error) *error = prefix + std::to_string(code);
}

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* data, size_t count) {
  const auto* p = static_cast<const Bytef*>(data);
  uLong c = crc;
  while (count > 0) {
    const size_t slice = count < kMaxSlice ? count : kMaxSlice;
    c = crc32(c, p, static_cast<uInt>(slice));
    p += slice;
    count -= slice;
  }
  return static_cast<uint32_t>(c);
}

std::unique_ptr<TGzip> TGzip::Create(int level, std::string* error) {
  auto gz = std::make_unique<TGzip>(TKey());
  gz->level_ = level;
  // The negative window size asks zlib for raw deflate without its own header and trailer, since
  // the gzip ones are written here.
  if (deflateInit2(&gz->stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    gz->finished_ = true;  // deflateInit2 frees its own state on failure
    if (error) *error = "deflateInit2 failed";
    return nullptr;
  }
  return gz;
}

TGzip::~TGzip() {
  if (!finished_) deflateEnd(&stream_);
}

void TGzip::AppendHeaderOnce(std::string& out) {
  if (header_written_) return;
  static constexpr char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
  out.append(kHeader, sizeof kHeader);
  header_written_ = true;
}

// The output area is not part of `out`, so that its unused part is never
// zero-filled or copied.
int TGzip::DeflateInto(int mode, std::string& out) {
  if (!area_) area_ = std::make_unique_for_overwrite<unsigned char[]>(kOutChunk);
  stream_.next_out = area_.get();
  stream_.avail_out = static_cast<uInt>(kOutChunk);
  const int rc = deflate(&stream_, mode);
  // avail_out is what deflate left unused, so the difference is what it produced: 65536 - 65000
  // gives 536 bytes.
  out.append(reinterpret_cast<const char*>(area_.get()), kOutChunk - stream_.avail_out);
  return rc;
}

bool TGzip::Compress(const void* data, size_t count, bool flush, std::string& out, std::string* error) {
  if (finished_) {
    if (error) *error = "deflate failed: stream already finished";
    return false;
  }
  AppendHeaderOnce(out);
  const auto* p = static_cast<const unsigned char*>(data);
  if (count > 0) {
    crc_ = Crc32Update(crc_, p, count);
    size_ = static_cast<uint32_t>(size_ + count);
  }
  size_t left = count;
  // The body runs once even for a count of 0, so an empty call with flush still pushes out what
  // zlib holds back.
  do {
    size_t slice = left < kMaxSlice ? left : kMaxSlice;
    left -= slice;
    int mode = (flush && left == 0) ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    stream_.next_in = const_cast<Bytef*>(p);
    stream_.avail_in = static_cast<uInt>(slice);
    p += slice;
    // A full output area may mean that more is pending, so deflate is called again; Z_BUF_ERROR
    // then just says that no progress was possible.
    do {
      const int rc = DeflateInto(mode, out);
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        SetError(error, "deflate failed: ", rc);
        return false;
      }
    } while (stream_.avail_out == 0 || stream_.avail_in > 0);
  } while (left > 0);
  return true;
}

bool TGzip::FinishMember(std::string& out, std::string* error) {
  if (finished_) return true;
  AppendHeaderOnce(out);
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  int rc = Z_OK;
  // Z_FINISH is repeated until Z_STREAM_END, because the remaining output may be larger than one
  // area.
  do {
    rc = DeflateInto(Z_FINISH, out);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      SetError(error, "deflate finish failed: ", rc);
      return false;
    }
  } while (rc != Z_STREAM_END);
  deflateEnd(&stream_);
  finished_ = true;
  AppendLe32(out, crc_);
  AppendLe32(out, size_);
  return true;
}
