/*
 * Checks a parsed wizard spec and computes the text the wizard starts with, shows and writes out,
 * with no state beyond constants. CheckWizardSpec comes first, since it rejects the page and field
 * shapes the later steps do not test for again. ReadOptions then fills the option lists that
 * PendingValue and SummaryValue search, and PendingValue gives the starting answer of a field.
 * ConditionHolds and AnswerText get current values through a callback, so they need not know
 * whether these come from a widget or a default. AnswerText builds the KEY=value lines that
 * WriteAnswersFile stores and PrefilledDefault can read back.
 */
#include "dlg_wizard_spec.hpp"

#include "common/file_util.hpp"
#include "common/text_util.hpp"

#include "dlg_text.hpp"

#include <set>

namespace {

const char* const kDash = " \u2014 ";
const char* const kEllipsis = "\u2026";
// The ellipsis takes 3 bytes in UTF-8, so 57 kept bytes plus 3 make exactly the 60 allowed. Change
// these two constants together.
const size_t kSummaryBytes = 60;
const size_t kSummaryKeep = 57;
const size_t kPasswordChars = 6;
const size_t kDotsAtMost = 8;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is the two bytes C3 A9
// and counts as 1.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += IsContinuation(c) ? 0 : 1;
  return n;
}

// Runs of spaces and spaces at either end give no empty words: "a  b " yields "a" and "b". Only
// the space character separates.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool HasWord(const std::vector<std::string>& words, const std::string& w) {
  for (const auto& x : words) {
    if (x == w) return true;
  }
  return false;
}

// A missing size passes, and both bounds are allowed. The test for a number comes first because
// get<double>() throws on a string.
std::string CheckSize(const Json& spec, const char* name) {
  const Json* m = JsonMember(spec, name);
  if (!m) return {};
  if (m->is_number() && m->get<double>() >= 200 && m->get<double>() <= 8192) return {};
  return std::string("spec \"") + name + "\" must be a number from 200 to 8192";
}

std::string CheckFields(const Json& page, const std::string& id) {
  const Json* fields = JsonMember(page, "fields");
  if (!fields || !fields->is_array()) return {};
  for (size_t i = 0; i < fields->size(); ++i) {
    const Json& f = (*fields)[i];
    if (!f.is_object()) return "spec page \"" + id + "\": field " + std::to_string(i + 1) + " is not an object";
    // An answer line is split at its first "=", so a key "a=b" would be read back as key "a" with
    // a value starting "b=".
    const std::string key = JsonStr(f, "key");
    // A key or default with a line break would write a line of its own into the answers.
    if (key.find_first_of("\r\n=") != std::string::npos)
      return "spec field key " + WriteJson(key) + " holds a line break or \"=\"";
    // A shown field's default is refused by its page's check, where the user
    // can mend it; one that may stay hidden could never be mended.
    const bool may_hide = JsonMember(page, "show_if") || JsonMember(f, "show_if");
    if (may_hide && JsonStr(f, "default").find_first_of("\r\n") != std::string::npos)
      return "spec field " + WriteJson(key) + ": the default holds a line break";
  }
  return {};
}

}  // namespace

// Strings lose their quotes, so the JSON values "5" and 5 both give the text 5 and compare equal
// in ConditionHolds.
std::string JsonText(const Json& value) { return value.is_string() ? value.get<std::string>() : WriteJson(value); }

std::string PageId(const Json& page, size_t index) { return JsonStr(page, "id", "p" + std::to_string(index)); }

std::string CheckWizardSpec(const Json& spec) {
  const Json* pages = JsonMember(spec, "pages");
  if (!pages) return "spec has no \"pages\"";
  if (!pages->is_array()) return "spec \"pages\" is not an array";
  if (pages->empty()) return "spec \"pages\" is empty";
  for (const char* size : {"width", "height"}) {
    const std::string e = CheckSize(spec, size);
    if (!e.empty()) return e;
  }
  std::set<std::string> ids;
  for (size_t i = 0; i < pages->size(); ++i) {
    const Json& page = (*pages)[i];
    if (!page.is_object()) return "spec page " + std::to_string(i + 1) + " is not an object";
    const std::string id = PageId(page, i);
    // Generated ids take part too: a second page without an id becomes "p1" and collides with a
    // page that names itself "p1". Ids count from 0, while the page numbers in messages count from
    // 1.
    if (!ids.insert(id).second) return "spec has two pages with the id \"" + id + "\"";
    const std::string e = CheckFields(page, id);
    if (!e.empty()) return e;
  }
  return {};
}

std::string PrefilledDefault(const std::optional<std::vector<std::string>>& answers, const std::string& key,
                             const std::string& spec_default) {
  if (!answers) return spec_default;
  for (const auto& line : *answers) {
    // Only the first "=" splits, so "NAME=a=b" gives "a=b". A line "NAME=" gives an empty value,
    // which still replaces the spec's default.
    const size_t eq = line.find('=');
    if (eq != std::string::npos && SameTextIgnoreCase(std::string_view(line).substr(0, eq), key))
      return line.substr(eq + 1);
  }
  return spec_default;
}

void ReadOptions(const Json& field, TField& f) {
  const Json* options = JsonMember(field, "options");
  if (!options || !options->is_array()) return;
  for (const Json& o : *options) {
    // An empty array has no element 0 to read below. Otherwise "a" and ["a"] use the value as
    // label too, while ["a", "First"] has its own label.
    if (o.is_array() && o.empty()) continue;
    const Json& value = o.is_array() ? o[0] : o;
    const Json& label = o.is_array() && o.size() > 1 ? o[1] : value;
    // Both lists grow together, because SummaryValue uses the index of a value to find its label.
    // The function appends, so a second call on the same field would double the options.
    f.OptionValues.push_back(JsonText(value));
    f.OptionLabels.push_back(JsonText(label));
  }
}

std::string PendingValue(const TField& f) {
  if (f.Type == "entry" || f.Type == "password") return DisplayText(f.Default);
  if (f.Type == "folder") return f.Default;
  if (f.Type == "check") return CheckDefaultTicks(f.Default) ? "y" : "n";
  if (f.Type == "radio") {
    for (const auto& v : f.OptionValues) {
      if (v == f.Default) return v;
    }
    return f.OptionValues.empty() ? std::string() : f.OptionValues.front();  // a group starts on its first
  }
  // Ticked values are joined in option order, not in the order of the default: options a, b, c
  // with default "c a" give "a c".
  if (f.Type == "checklist") {
    std::string joined;
    for (const auto& v : f.OptionValues) {
      if (ChecklistDefaultTicks(f.Default, v)) joined += (joined.empty() ? "" : " ") + v;
    }
    return joined;
  }
  // Both sides are compared in their DisplayText form, but the option's own value is returned.
  // Without a match the answer is empty, unlike a radio group, which falls back to its first
  // option.
  if (f.Type == "select") {
    const std::string id = DisplayText(f.Default);
    for (const auto& v : f.OptionValues) {
      if (DisplayText(v) == id) return v;
    }
  }
  return {};
}

// Works on the text alone and does not look at the disk, so symbolic links are not resolved. With
// cwd "/home/u", "../x/" becomes "/home/u/../x/" and then "/home/x"; an empty path gives cwd
// itself.
std::string FolderPath(const std::string& path, const std::string& cwd) {
  const std::string full = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
  std::vector<std::string> parts;
  for (size_t start = 0; start <= full.size();) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(start, end - start);
    if (part == "..") {
      // A ".." at the root is dropped, so "/../b" gives "/b".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool CheckDefaultTicks(const std::string& spec_default) {
  const std::string d = AsciiLowerCase(spec_default);
  return d == "y" || d == "yes";
}

bool ChecklistDefaultTicks(const std::string& spec_default, const std::string& value) {
  // The added spaces make this a whole-word test: default "a bc" does not tick "b", because " a bc
  // " does not contain " b ".
  return spec_default == "all" || (" " + spec_default + " ").find(" " + value + " ") != std::string::npos;
}

bool ConditionHolds(const Json* condition, const TValueOf& value_of) {
  if (!condition || !condition->is_object()) return true;
  for (const auto& [key, want] : condition->items()) {
    const std::string have = value_of(key);
    bool holds = false;
    if (want.is_array()) {
      // One equal element is enough; an empty array therefore never holds.
      for (const Json& e : want) holds = holds || JsonText(e) == have;
    } else {
      holds = JsonText(want) == have;
    }
    if (!holds) return false;
  }
  return true;
}

std::string ShortLabel(std::string_view label) {
  const size_t dash = label.find(kDash);
  if (dash != std::string_view::npos) label = label.substr(0, dash);
  if (label.size() <= kSummaryBytes) return std::string(label);
  // label[n] is the first byte left out. If it continues a character, n moves back to that
  // character's start: with a two-byte character at bytes 56 and 57, n becomes 56 and the whole
  // character is dropped.
  size_t n = kSummaryKeep;
  while (n > 0 && IsContinuation(label[n])) --n;
  return std::string(label.substr(0, n)) + kEllipsis;
}

std::string FieldMessage(const TField& f, const std::string& value, const std::string& confirm_value) {
  if (value.find_first_of("\r\n") != std::string::npos)
    return f.SummaryName + ": a line break cannot be part of the value.";
  // A mismatch is reported before the length rule, so a confirmation field that differs gets this
  // message even when it is also too short.
  if (!f.ConfirmOf.empty() && value != confirm_value) return "The two passwords differ.";
  // An empty password passes. Length is in characters, so five two-byte letters fail although they
  // take 10 bytes. The message spells out the 6, so it must change with kPasswordChars.
  if (f.Type == "password" && !value.empty() && CharCount(value) < kPasswordChars)
    return "Password: at least 6 characters.";
  return {};
}

std::string SummaryValue(const TField& f, const std::string& value) {
  if (f.Type == "radio" || f.Type == "select") {
    for (size_t i = 0; i < f.OptionValues.size(); ++i) {
      if (f.OptionValues[i] == value) return ShortLabel(f.OptionLabels[i]);
    }
    return ShortLabel(value);
  }
  if (f.Type == "checklist") {
    const auto words = Words(value);
    std::string shown;
    for (size_t i = 0; i < f.OptionValues.size(); ++i) {
      if (HasWord(words, f.OptionValues[i])) shown += (shown.empty() ? "" : ", ") + ShortLabel(f.OptionLabels[i]);
    }
    return shown.empty() ? "\u2014" : shown;
  }
  if (f.Type == "password") {
    std::string dots;
    // The dots stop at 8, so the summary does not show the exact length of longer passwords: 6
    // characters give 6 dots, 12 give 8.
    for (size_t i = 0; i < CharCount(value) && i < kDotsAtMost; ++i) dots += "\u2022";
    return dots;
  }
  if (f.Type == "check") return value == "y" ? "yes" : "no";
  return value;
}

bool WritesAnswer(const TField& f) { return f.ConfirmOf.empty() && f.Type != "note"; }

std::string AnswerText(const std::vector<TField>& fields, const TValueOf& value_of) {
  std::string text;
  std::set<std::string> written;
  for (const auto& f : fields) {
    // WritesAnswer is tested first so that a note or confirmation does not claim its key in the
    // set and suppress a later field with the same key. For repeated keys the first field sets the
    // line's position.
    if (WritesAnswer(f) && written.insert(f.Key).second) text += f.Key + "=" + value_of(f.Key) + "\n";
  }
  return text;
}

std::string WriteAnswersFile(const std::string& path, const std::string& text) {
  // Password fields write their values as plain text, hence the mode that lets only the owner read
  // the file.
  return ReplaceFileAtomic(path, text, 0600).error;
}
