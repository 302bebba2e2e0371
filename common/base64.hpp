// Standard base64 (RFC 4648 alphabet, "=" padding). The file service carries
// file data in its requests and replies this way; the worker relay builds
// data URLs with it. Whole groups of four characters are decoded through
// tables; a group holding anything else is taken one character at a time,
// so the fast and the careful ways give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

std::string Base64Encode(std::string_view data);

// The length of the base64 text of `bytes` bytes.
constexpr size_t Base64EncodedSize(size_t bytes) { return (bytes + 2) / 3 * 4; }

// Encodes data that lies inside its own result, for data read straight into
// the memory that then holds its text: the `size` bytes at `data_at` in
// `buffer` (data_at + size <= buffer.size(), and data_at at least
// Base64EncodedSize(size) - size) become the buffer's whole content.
void Base64EncodeInPlace(std::string& buffer, size_t data_at, size_t size);

// Lenient: every character outside the alphabet ("=" included) is skipped,
// and bits left over at the end that do not make a whole byte are dropped.
std::string Base64DecodeLenient(std::string_view text);

// The same up to the first character outside the alphabet ("=" and white
// space included); what was decoded before it is kept.
std::string Base64DecodePrefix(std::string_view text);

// Lenient decoding of a text handed over in pieces cut anywhere, for data
// too large to hold twice: Feed each piece in order, then Finish once. The
// bytes are those Base64DecodeLenient (or, with `stop_at_foreign`,
// Base64DecodePrefix) gives for the whole text.
class TBase64Decoder {
 public:
  explicit TBase64Decoder(bool stop_at_foreign = false) : stop_at_foreign_(stop_at_foreign) {}

  // Room `out` must have for the bytes of one piece of `size` characters.
  static constexpr size_t MaxBytes(size_t size) { return (size + 3) / 4 * 3; }

  // Writes the bytes of the whole groups completed by `text`; returns how many.
  size_t Feed(std::string_view text, char* out);
  // The bytes of a last, short group (at most 2); returns how many.
  size_t Finish(char* out);

 private:
  size_t FeedGroups(const unsigned char* in, size_t size, size_t& used, char* out) const;

  bool stop_at_foreign_;
  bool stopped_ = false;
  uint32_t bits_ = 0;
  int count_ = 0;
};
