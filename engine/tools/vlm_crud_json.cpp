/*
 * Turns JSON text into Json values or picked-out strings, and plain text back into JSON.
 * ParseJsonStrict does the parsing, ParseJsonContainer narrows its result, and JsonScalarText
 * reads one member of a parsed object. JsonStringLiteral and JsonEscapeBasic write in the other
 * direction. JsonFieldRest, JsonFieldValue and CutClosingQuote only search raw text for quotes. No
 * state is kept between calls.
 */
#include "tools/vlm_crud_json.hpp"

#include "common/utf8.hpp"
#include "tools/vlm_crud_run.hpp"
#include "tools/vlm_text.hpp"

#include <cstdint>
#include <limits>

namespace {

bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<Json> ParseJsonStrict(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && IsJsonBlank(text[first])) ++first;
  const bool looks_like_json = first < text.size() && (text[first] == '[' || text[first] == '{');
  Json value;
  // The depth is measured on the raw text first, so an answer nested too deeply never reaches the
  // parser and then fails just as a syntax error does.
  if (!NestsTooDeep(text, kMaxJsonDepth)) {
    // Without exceptions a syntax error comes back as a discarded value, which the test below
    // relies on.
    value = Json::parse(text.begin(), text.end(), nullptr, false, false);
  } else {
    value = Json(Json::value_t::discarded);
  }
  if (value.is_discarded()) {
    // Plain words such as hello only give none, while {"a":1,} ends the run here.
    if (looks_like_json) RefuseCrud("a JSON-looking answer that is not strictly valid");
    return std::nullopt;
  }
  return value;
}

std::optional<Json> ParseJsonContainer(std::string_view text) {
  std::optional<Json> value = ParseJsonStrict(text);
  if (value && !value->is_array() && !value->is_object()) return std::nullopt;
  return value;
}

std::string JsonScalarText(const std::optional<Json>& obj, const std::string& key, const std::string& def) {
  if (!obj || !obj->is_object()) return def;
  const auto it = obj->find(key);
  if (it == obj->end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) return def;
  if (it->is_boolean()) return "true";
  if (it->is_string()) return it->get<std::string>();
  // is_number_integer also holds for unsigned values, hence the second test; the parser stores
  // non-negative integers as unsigned, so parsed negatives come through here.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    return std::to_string(it->get<int64_t>());
  }
  // 9223372036854775807 still passes; one more falls through to the refusal below.
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::to_string(it->get<uint64_t>());
  }
  if (it->is_number()) RefuseCrud("a number that is not an integer");
  RefuseCrud("a value that is an array or object");
}

std::string JsonStringLiteral(std::string_view text) {
  if (!IsValidUtf8(text)) RefuseCrud("a text that is not valid UTF-8 cannot be sent as JSON");
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonEscapeBasic(std::string_view text) {
  // The backslash goes first; later it would double the backslashes that the other replacements
  // add.
  std::string s = ReplaceAllText(text, "\\", "\\\\");
  s = ReplaceAllText(s, "\"", "\\\"");
  s = ReplaceAllText(s, "\n", "\\n");
  s = ReplaceAllText(s, "\r", "\\r");
  return ReplaceAllText(s, "\t", "\\t");
}

std::string JsonFieldRest(std::string_view text, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\"";
  // Searches from the end: in {"k":"a","k":5} the last key has no quote after it, so the earlier
  // one answers with a","k":5}.
  for (size_t at = text.rfind(needle); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind(needle, at - 1)) {
    const size_t quote = text.find('"', at + needle.size());
    if (quote != std::string_view::npos) return std::string(text.substr(quote + 1));
  }
  return std::string(text);
}

std::string JsonFieldValue(std::string_view text, std::string_view key) {
  const std::string rest = JsonFieldRest(text, key);
  return rest.substr(0, rest.find('"'));
}

std::string CutClosingQuote(std::string_view text) {
  // Inner quotes are passed over: a "b" c"} gives a "b" c, because only the third quote is
  // followed by nothing but the brace.
  for (size_t q = text.find('"'); q != std::string_view::npos; q = text.find('"', q + 1)) {
    size_t j = q + 1;
    if (j < text.size() && (text[j] == ',' || text[j] == '}')) ++j;
    while (j < text.size() && IsBlankByte(text[j])) ++j;
    if (j == text.size()) return std::string(text.substr(0, q));
  }
  return std::string(text);
}
