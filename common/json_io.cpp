/*
 * Converts between JSON text and document values and looks up members. Parsing first scans the raw
 * text for nesting depth and only then builds the tree. Writing recurses over the tree into one
 * output string, with repaired UTF-8 in strings and a fixed exponent form for floats. The same
 * depth limit holds in both directions: the parser refuses deeper text, while the writer puts null
 * in place of deeper containers.
 */
#include "common/json_io.hpp"

#include "common/json_escape.hpp"
#include "common/utf8.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// A value nested too deep is refused like any other malformed text.
bool NestsTooDeep(std::string_view text, int limit) {
  if (limit >= 0 && text.size() <= static_cast<size_t>(limit)) return false;  // too few bytes to open that many levels
  int depth = 0;
  // Brackets inside strings do not count. With limit 1, "[[1]]" is refused at its second bracket,
  // while the text ["[["] reaches depth 1 only.
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Json ParseJson(std::string_view text) {
  if (NestsTooDeep(text, kMaxJsonDepth)) {
    throw std::invalid_argument("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  return Json::parse(text.begin(), text.end());
}

bool TryParseJson(std::string_view text, Json& out, std::string* error) {
  try {
    // Assigned only once parsing has succeeded, so a failure leaves the caller's value as it was.
    out = ParseJson(text);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

std::string FormatJsonFloat(double value) {
  // JSON has no form for NaN or infinity, so they are written as zero.
  if (!std::isfinite(value)) return "0.0000000000000000E+000";
  char buf[64];
  // Seventeen significant digits let a double be read back exactly. 1.5 prints as
  // 1.5000000000000000E+00, and padding the exponent makes it E+000.
  std::snprintf(buf, sizeof buf, "%.16E", value);
  // printf gives at least two exponent digits; the stored form has three.
  std::string s(buf);
  const size_t e = s.find('E');
  if (e == std::string::npos || e + 2 > s.size()) return s;
  std::string digits = s.substr(e + 2);
  while (digits.size() < 3) digits.insert(digits.begin(), '0');
  return s.substr(0, e + 2) + digits;
}

std::string WriteJsonString(std::string_view raw) {
  // Declared outside the branch because the view may point into it until the escaping is done.
  std::string repaired;
  std::string_view text = raw;
  if (!IsValidUtf8(raw)) {
    repaired = SanitizeUtf8(raw);
    text = repaired;
  }
  std::string out = "\"";
  AppendJsonEscaped(out, text, {.upper_hex = true});
  out += '"';
  return out;
}

namespace {

void WriteValue(const Json& v, TJsonForm form, std::string& out, int depth = 0) {
  const bool spaced = form == TJsonForm::jfSpaced;
  // The outermost container has depth 0, so exactly kMaxJsonDepth levels are written. Plain values
  // at the limit still appear.
  if (depth >= kMaxJsonDepth && (v.is_array() || v.is_object())) {
    out += "null";
    return;
  }
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      out += FormatJsonFloat(v.get<double>());
      break;
    case Json::value_t::string:
      out += WriteJsonString(v.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += spaced ? ", " : ",";
        first = false;
        WriteValue(e, form, out, depth + 1);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // Without this case the spaced form would give two spaces between the braces. A filled one
      // reads { "a" : [1, 2] }.
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += spaced ? "{ " : "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += spaced ? ", " : ",";
        first = false;
        out += WriteJsonString(it.key());
        out += spaced ? " : " : ":";
        WriteValue(it.value(), form, out, depth + 1);
      }
      out += spaced ? " }" : "}";
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      break;
  }
}

}  // namespace

std::string WriteJson(const Json& value, TJsonForm form) {
  std::string out;
  WriteValue(value, form, out);
  return out;
}

const Json* JsonMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  // Points into obj, so it is good only while that member stays in place.
  return it == obj.end() ? nullptr : &*it;
}

std::string JsonStr(const Json& obj, const char* key, const std::string& def) {
  const Json* m = JsonMember(obj, key);
  // A member of another type, null included, gives the default; an empty string that is present is
  // returned as it is.
  return m && m->is_string() ? m->get<std::string>() : def;
}
