/*
 * Finds percent-marked commands and block headers in the lines of a reply. A TReplyLine holds the
 * line as written and lower-cased; patterns are searched in the lower-cased copy and arguments cut
 * from the original at the same positions, so both copies must have equal length. SplitReplyLines
 * builds the pairs for a whole reply, MakeReplyLine for one line. The finders keep no state and
 * write their output parameters only on a match.
 */
#include "tools/vlm_crud_markers.hpp"

#include "common/text_util.hpp"
#include "tools/vlm_text.hpp"

#include <algorithm>

namespace {

struct TBlockKind {
  std::string_view pattern, kind;
};
// The patterns must be lower-case, since they are compared with the lower-cased copy.
constexpr TBlockKind kBlockKinds[] = {{"%%create:", "CREATE"}, {"%%update:", "UPDATE"}, {"%%append:", "APPEND"}};
constexpr std::string_view kProposeKinds[] = {"snippet", "source", "library"};

std::string CommandPattern(std::string_view name) { return "%%" + AsciiLowerCase(name) + ":"; }

// Position of the first "%" at or after `from`, or the line's length.
size_t NextPercent(std::string_view text, size_t from) {
  const size_t p = text.find('%', from);
  return p == std::string_view::npos ? text.size() : p;
}

// The position may be the line's length, which NextPercent answers when it finds nothing; the
// bounds test turns that into false.
bool DoublePercentAt(std::string_view text, size_t at) {
  return at + 1 < text.size() && text[at] == '%' && text[at + 1] == '%';
}

// Start positions where the lower-cased line holds the pattern with at least
// one byte after it, in order; `visit` answers true to stop.
template <class TVisit>
bool EachPatternStart(const TReplyLine& line, const std::string& pattern, TVisit visit) {
  // Also keeps the unsigned subtraction below from wrapping. With the 6-byte pattern "%%lib:" and
  // a 10-byte line, last is 3, which leaves one byte after the pattern.
  if (line.lower.size() <= pattern.size()) return false;
  const size_t last = line.lower.size() - pattern.size() - 1;
  for (size_t i = line.lower.find(pattern); i != std::string::npos && i <= last; i = line.lower.find(pattern, i + 1)) {
    if (visit(i + pattern.size())) return true;
  }
  return false;
}

}  // namespace

TReplyLine MakeReplyLine(std::string_view text) { return TReplyLine{std::string(text), AsciiLowerCase(text)}; }

std::vector<TReplyLine> SplitReplyLines(std::string_view text) {
  std::string clean(text);
  // Zero bytes go before the lower-cased copies are made, so positions still agree in both.
  std::erase(clean, '\0');
  std::vector<std::string> pieces = SplitByText("\n", clean);
  // Drops only the piece after a final line feed; blank lines before it stay.
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  std::vector<TReplyLine> lines;
  lines.reserve(pieces.size());
  for (std::string& piece : pieces) {
    // The lower-cased copy must be made before the piece is moved away.
    std::string lower = AsciiLowerCase(piece);
    lines.push_back(TReplyLine{std::move(piece), std::move(lower)});
  }
  return lines;
}

bool FindCommand(const TReplyLine& line, std::string_view name, bool need_argument, std::string& argument) {
  const std::string_view text = line.text;
  return EachPatternStart(line, CommandPattern(name), [&](size_t a) {
    const size_t e = NextPercent(text, a);
    if (e == a && need_argument) return false;
    // An argument ends at its first percent sign, which must be doubled: "%%read:a%b%%" is no
    // match, and the search goes on to a later start in the line.
    if (!DoublePercentAt(text, e)) return false;
    argument.assign(text.substr(a, e - a));
    return true;
  });
}

// The first two parts end at the first two colons and the third runs to the closing marker, so
// "a:b:c:d" gives a, b and c:d. An empty part rejects this start.
bool FindTripleCommand(const TReplyLine& line, std::string_view name, std::string& a, std::string& b, std::string& c) {
  const std::string_view text = line.text;
  return EachPatternStart(line, CommandPattern(name), [&](size_t from) {
    const size_t colon1 = text.find(':', from);
    if (colon1 == std::string_view::npos) return false;
    const size_t colon2 = text.find(':', colon1 + 1);
    if (colon2 == std::string_view::npos) return false;
    const size_t end = NextPercent(text, colon2 + 1);
    if (colon1 == from || colon2 == colon1 + 1 || end == colon2 + 1) return false;
    if (!DoublePercentAt(text, end)) return false;
    a.assign(text.substr(from, colon1 - from));
    b.assign(text.substr(colon1 + 1, colon2 - colon1 - 1));
    c.assign(text.substr(colon2 + 1, end - colon2 - 1));
    return true;
  });
}

bool ParseBlockHeader(const TReplyLine& line, std::string& kind, std::string& path) {
  const std::string_view lower = line.lower;
  if (lower.size() < 4) return false;
  const size_t last = lower.size() - 4;
  for (size_t i = lower.find("%%"); i != std::string_view::npos && i <= last; i = lower.find("%%", i + 1)) {
    for (const TBlockKind& k : kBlockKinds) {
      if (lower.compare(i, k.pattern.size(), k.pattern) != 0) continue;
      const size_t a = i + k.pattern.size();
      const size_t e = NextPercent(line.text, a);
      // In "%%create:a.txt%%" the path runs from 9 up to 14. An empty path does not end the
      // search: "%%create:%%update:b%%" is still found as UPDATE of b.
      if (e > a && DoublePercentAt(line.text, e)) {
        kind = k.kind;
        path = line.text.substr(a, e - a);
        return true;
      }
    }
  }
  return false;
}

bool ParseProposeHeader(const TReplyLine& line, std::string& kind) {
  const std::string_view lower = line.lower;
  constexpr std::string_view kHead = "%%propose:";
  for (size_t i = lower.find(kHead); i != std::string_view::npos; i = lower.find(kHead, i + 1)) {
    const std::string_view rest = lower.substr(i + kHead.size());
    for (std::string_view k : kProposeKinds) {
      // The closing marker must follow the kind directly, so "sources%%" fails. The kind comes
      // from the table, which makes it lower-case however it was written.
      if (rest.starts_with(k) && rest.substr(k.size()).starts_with("%%")) {
        kind = k;
        return true;
      }
    }
  }
  return false;
}

// Builds the lower-cased copy anew on each call; for several searches in one line, make the
// TReplyLine once and use the other overload.
bool FindCommand(std::string_view line, std::string_view name, bool need_argument, std::string& argument) {
  return FindCommand(MakeReplyLine(line), name, need_argument, argument);
}

bool FindTripleCommand(std::string_view line, std::string_view name, std::string& a, std::string& b, std::string& c) {
  return FindTripleCommand(MakeReplyLine(line), name, a, b, c);
}

bool ParseBlockHeader(std::string_view line, std::string& kind, std::string& path) {
  return ParseBlockHeader(MakeReplyLine(line), kind, path);
}

bool ParseProposeHeader(std::string_view line, std::string& kind) {
  return ParseProposeHeader(MakeReplyLine(line), kind);
}
