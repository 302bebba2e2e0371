/*
 * Turns JSON values into indented text and cleans or splits raw byte strings. PrettyJson calls the
 * array and object writers, which call it back one level deeper, so the depth argument alone
 * carries the indentation. RepairUtf8 walks its input with ValidSequenceAt, which judges one
 * sequence at a time.
 */
#include "loop/vlm_looputil.hpp"

#include "tools/vlm_text.hpp"

namespace {

std::string Indent(int depth) { return std::string(static_cast<size_t>(depth) * 2, ' '); }

std::string PrettyArray(const Json& value, int depth) {
  if (value.empty()) return "[]";
  std::string out = "[\n";
  size_t left = value.size();
  for (const Json& element : value) {
    out += Indent(depth + 1) + PrettyJson(element, depth + 1);
    // The countdown reaches 0 at the last element, which therefore gets no comma: [1,[]] becomes
    // "[", "  1,", "  []" and "]" on four lines.
    out += --left ? ",\n" : "\n";
  }
  return out + Indent(depth) + "]";
}

std::string PrettyObject(const Json& value, int depth) {
  if (value.empty()) return "{}";
  std::string out = "{\n";
  size_t left = value.size();
  for (const auto& [name, member] : value.items()) {
    out += Indent(depth + 1) + QuoteJsonString(name) + ": " + PrettyJson(member, depth + 1);
    out += --left ? ",\n" : "\n";
  }
  return out + Indent(depth) + "}";
}

bool IsWordSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at text[i], 0 when none does.
size_t ValidSequenceAt(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t len = 0;
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so neither
  // range is accepted; a stray continuation byte also ends at 0.
  if (lead >= 0xC2 && lead <= 0xDF) len = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) len = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) len = 4;
  else return 0;
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if (!IsContinuation(static_cast<unsigned char>(text[i + k]))) return 0;
  }
  const auto second = static_cast<unsigned char>(text[i + 1]);
  // The second byte settles what the lead leaves open: after E0 or F0 a low one is an overlong
  // form, after ED a high one is a surrogate (from U+D800), and after F4 a high one lies beyond
  // U+10FFFF.
  if (lead == 0xE0 && second < 0xA0) return 0;
  if (lead == 0xED && second >= 0xA0) return 0;
  if (lead == 0xF0 && second < 0x90) return 0;
  if (lead == 0xF4 && second >= 0x90) return 0;
  return len;
}

}  // namespace

bool IsJsonSet(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  return true;
}

std::string PrettyJson(const Json& value, int depth) {
  if (value.is_string()) return QuoteJsonString(value.get_ref<const std::string&>());
  if (value.is_array()) return PrettyArray(value, depth);
  if (value.is_object()) return PrettyObject(value, depth);
  return value.dump();
}

std::string QuoteJsonString(std::string_view text) { return "\"" + EscapeJsonBytes(text, true, true) + "\""; }

Json* EnsureJsonObject(Json& parent, const std::string& key) {
  auto found = parent.find(key);
  if (found != parent.end()) {
    if (found->is_object()) return &*found;
    if (!found->is_null()) return nullptr;
    parent.erase(found);
  }
  parent[key] = Json::object();
  return &parent[key];
}

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsWordSeparator(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsWordSeparator(text[i])) ++i;
    // Separators at the end of the text leave `start` equal to `i`, so "a  b\n" gives "a" and "b"
    // with no empty word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::string CleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\0') out += c;
  }
  // Trimming comes after the NULs are gone, so a line feed hidden before a final NUL is cut as
  // well.
  return StripTrailingLineFeeds(out);
}

std::string RepairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = ValidSequenceAt(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte lets the scan pick up again at once: E2 82 41 becomes two
      // replacement characters and then "A".
      ++i;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  return out;
}
