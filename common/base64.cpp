#include "common/base64.hpp"

#include <array>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kForeign = 64;
// Set in a group's value when one of its characters is outside the alphabet.
constexpr uint32_t kBadGroup = 1u << 24;

// 0..63 for alphabet characters, kForeign for everything else.
constexpr std::array<uint8_t, 256> ValueTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kForeign;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<uint8_t, 256> kValue = ValueTable();

// The value of a character at place `place` of a group, already shifted to
// its bits of the group's 24, so that a group is four look-ups and an or.
constexpr std::array<uint32_t, 256> PlaceTable(int place) {
  std::array<uint32_t, 256> table{};
  for (size_t c = 0; c < 256; ++c) {
    table[c] = kValue[c] == kForeign ? kBadGroup : static_cast<uint32_t>(kValue[c]) << (18 - 6 * place);
  }
  return table;
}

constexpr std::array<uint32_t, 256> kPlace0 = PlaceTable(0);
constexpr std::array<uint32_t, 256> kPlace1 = PlaceTable(1);
constexpr std::array<uint32_t, 256> kPlace2 = PlaceTable(2);
constexpr std::array<uint32_t, 256> kPlace3 = PlaceTable(3);

// The two characters of every 12-bit half of a group.
constexpr std::array<char, 8192> PairTable() {
  std::array<char, 8192> table{};
  for (size_t v = 0; v < 4096; ++v) {
    table[2 * v] = kAlphabet[v >> 6];
    table[2 * v + 1] = kAlphabet[v & 63];
  }
  return table;
}

constexpr std::array<char, 8192> kPairs = PairTable();

std::string Decode(std::string_view text, bool stop_at_foreign) {
  TBase64Decoder decoder(stop_at_foreign);
  std::string out(TBase64Decoder::MaxBytes(text.size()) + 2, '\0');
  size_t size = decoder.Feed(text, out.data());
  size += decoder.Finish(out.data() + size);
  out.resize(size);
  return out;
}

// Writes the text of `size` bytes from `in` at `out`. Each group is read
// before its text is written, and the text of group k ends before group k+1
// begins when `in` lies far enough behind `out`: so it may encode in place.
void EncodeGroups(const unsigned char* in, size_t size, char* out) {
  size_t i = 0;
  for (; i + 3 <= size; i += 3, out += 4) {
    const uint32_t v = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
    char text[4];
    std::memcpy(text, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(text + 2, &kPairs[2 * (v & 4095)], 2);
    std::memcpy(out, text, 4);
  }
  const size_t rest = size - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out(Base64EncodedSize(data.size()), '\0');
  EncodeGroups(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

void Base64EncodeInPlace(std::string& buffer, size_t data_at, size_t size) {
  EncodeGroups(reinterpret_cast<const unsigned char*>(buffer.data() + data_at), size, buffer.data());
  buffer.resize(Base64EncodedSize(size));
}

std::string Base64DecodeLenient(std::string_view text) { return Decode(text, false); }

std::string Base64DecodePrefix(std::string_view text) { return Decode(text, true); }

// Whole groups of plain alphabet characters, from the start of `in`; stops at
// the first group holding anything else. `used` gets the characters taken.
size_t TBase64Decoder::FeedGroups(const unsigned char* in, size_t size, size_t& used, char* out) const {
  const auto group = [in](size_t i) {
    return kPlace0[in[i]] | kPlace1[in[i + 1]] | kPlace2[in[i + 2]] | kPlace3[in[i + 3]];
  };
  size_t i = 0;
  char* o = out;
  for (; i + 4 <= size; i += 4, o += 3) {
    const uint32_t v = group(i);
    if (v & kBadGroup) break;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  used = i;
  return static_cast<size_t>(o - out);
}

size_t TBase64Decoder::Feed(std::string_view text, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  char* o = out;
  size_t i = 0;
  while (i < size && !stopped_) {
    if (count_ == 0) {
      size_t used = 0;
      o += FeedGroups(in + i, size - i, used, o);
      i += used;
      if (i == size) break;
    }
    // One character at a time until the groups line up again.
    const uint8_t v = kValue[in[i++]];
    if (v == kForeign) {
      stopped_ = stop_at_foreign_;
      continue;
    }
    bits_ = bits_ << 6 | v;
    if (++count_ == 4) {
      *o++ = static_cast<char>(bits_ >> 16);
      *o++ = static_cast<char>(bits_ >> 8);
      *o++ = static_cast<char>(bits_);
      bits_ = 0;
      count_ = 0;
    }
  }
  return static_cast<size_t>(o - out);
}

size_t TBase64Decoder::Finish(char* out) {
  size_t n = 0;
  if (count_ >= 2) out[n++] = static_cast<char>(bits_ >> (6 * count_ - 8));
  if (count_ == 3) out[n++] = static_cast<char>(bits_ >> 2);
  bits_ = 0;
  count_ = 0;
  return n;
}
