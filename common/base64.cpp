#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, 64 for everything else.
std::array<uint8_t, 256> DecodeTable() {
  std::array<uint8_t, 256> table{};
  table.fill(64);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

std::string Decode(std::string_view text, bool stop_at_foreign) {
  static const std::array<uint8_t, 256> kTable = DecodeTable();
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const uint8_t v = kTable[static_cast<unsigned char>(c)];
    if (v == 64) {
      if (stop_at_foreign) break;
      continue;
    }
    bits = bits << 6 | v;
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count >= 2) out.push_back(static_cast<char>(bits >> (6 * count - 8)));
  if (count == 3) out.push_back(static_cast<char>(bits >> 2));
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.resize((data.size() + 2) / 3 * 4);
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

std::string Base64DecodeLenient(std::string_view text) { return Decode(text, false); }

std::string Base64DecodePrefix(std::string_view text) { return Decode(text, true); }
