#include "core/vlm_json_scan.hpp"

namespace {

// Deeper values are rare in agent output; the full parser takes them.
constexpr int kMaxScanDepth = 32;
// An integer part this long could be a float too large for a double, which
// the full parser refuses; below it every number without an exponent fits.
constexpr long kMaxPlainDigits = 300;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Every method returns false for "unsure": invalid text, or a form left to
// the full parser. The position is then meaningless.
class TScanner {
 public:
  explicit TScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  TScanResult Member(std::string_view key, std::string& value) {
    SkipBlanks();
    if (!Eat('{')) return TScanResult::srUnsure;
    SkipBlanks();
    bool found = false;
    if (!Eat('}')) {
      for (;;) {
        std::string_view name;
        if (!Eat('"') || !PlainName(name)) return TScanResult::srUnsure;
        SkipBlanks();
        if (!Eat(':')) return TScanResult::srUnsure;
        SkipBlanks();
        if (name == key && Eat('"')) {
          if (!String(&value)) return TScanResult::srUnsure;
          found = true;
        } else {
          if (!Value(1)) return TScanResult::srUnsure;
          if (name == key) found = false;
        }
        SkipBlanks();
        if (Eat('}')) break;
        if (!Eat(',')) return TScanResult::srUnsure;
        SkipBlanks();
      }
    }
    SkipBlanks();
    if (p_ != end_) return TScanResult::srUnsure;
    return found ? TScanResult::srFound : TScanResult::srAbsent;
  }

 private:
  void SkipBlanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool Eat(char c) {
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A member name after its quote, taken as it stands: with an escape it
  // could still equal the key, so that is left to the full parser.
  bool PlainName(std::string_view& name) {
    const char* from = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        name = std::string_view(from, static_cast<size_t>(p_ - from));
        ++p_;
        return true;
      }
      if (c < 0x20 || c == '\\') return false;
      ++p_;
    }
    return false;
  }

  // A string after its quote, decoded into `out` when given. \u escapes
  // (with their surrogate rules) go to the full parser.
  bool String(std::string* out) {
    if (out) out->clear();
    const char* run = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, static_cast<size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (out) out->append(run, static_cast<size_t>(p_ - run));
      if (++p_ >= end_) return false;
      char decoded;
      switch (*p_++) {
        case '"':
          decoded = '"';
          break;
        case '\\':
          decoded = '\\';
          break;
        case '/':
          decoded = '/';
          break;
        case 'b':
          decoded = '\b';
          break;
        case 'f':
          decoded = '\f';
          break;
        case 'n':
          decoded = '\n';
          break;
        case 'r':
          decoded = '\r';
          break;
        case 't':
          decoded = '\t';
          break;
        default:
          return false;
      }
      if (out) *out += decoded;
      run = p_;
    }
    return false;
  }

  bool Digits() {
    if (p_ >= end_ || !IsDigit(*p_)) return false;
    while (p_ < end_ && IsDigit(*p_)) ++p_;
    return true;
  }

  bool Number() {
    Eat('-');
    const char* whole = p_;
    if (Eat('0')) {
    } else if (!Digits()) {
      return false;
    }
    if (p_ - whole > kMaxPlainDigits) return false;
    if (Eat('.') && !Digits()) return false;
    // An exponent may overflow a double, which the full parser refuses.
    return p_ >= end_ || (*p_ != 'e' && *p_ != 'E');
  }

  bool Word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A value skipped over; `depth` counts the objects and arrays around it.
  bool Value(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"':
        ++p_;
        return String(nullptr);
      case '{':
        ++p_;
        return Container(depth + 1, '}', true);
      case '[':
        ++p_;
        return Container(depth + 1, ']', false);
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return (*p_ == '-' || IsDigit(*p_)) && Number();
    }
  }

  bool Container(int depth, char close, bool named) {
    if (depth > kMaxScanDepth) return false;
    SkipBlanks();
    if (Eat(close)) return true;
    for (;;) {
      if (named) {
        if (!Eat('"') || !String(nullptr)) return false;
        SkipBlanks();
        if (!Eat(':')) return false;
        SkipBlanks();
      }
      if (!Value(depth)) return false;
      SkipBlanks();
      if (Eat(close)) return true;
      if (!Eat(',')) return false;
      SkipBlanks();
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

TScanResult ScanStringMember(std::string_view line, std::string_view key, std::string& value) {
  return TScanner(line).Member(key, value);
}
