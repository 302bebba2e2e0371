// Recognising the agent command protocol's markers in the lines of a reply:
// line commands ("%%READ:path%%", "%%WORKER:a:b:c%%"), block headers
// ("%%CREATE:path%%") and propose headers ("%%PROPOSE:snippet%%"). Command
// and kind names match in any ASCII case; arguments keep theirs. Called by
// the two passes of vlm_crud. Each line is lower-cased once (TReplyLine) so
// that every test over it stays linear in its length.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct TReplyLine {
  std::string text;   // as written, carriage returns kept
  std::string lower;  // the same with A-Z lower-cased
};

// The reply's lines: NUL bytes removed, split at line feeds, the empty piece
// after a final line feed dropped; an empty text gives no lines.
std::vector<TReplyLine> SplitReplyLines(std::string_view text);
TReplyLine MakeReplyLine(std::string_view text);

// "%%" NAME ":" ARG "%%" anywhere in the line, ARG without "%" (empty only
// when need_argument is false); the leftmost fitting marker wins.
bool FindCommand(const TReplyLine& line, std::string_view name, bool need_argument, std::string& argument);

// "%%" NAME ":" A ":" B ":" C "%%" with A, B, C not empty, A and B without
// ":", C without "%".
bool FindTripleCommand(const TReplyLine& line, std::string_view name, std::string& a, std::string& b, std::string& c);

// "%%" CREATE|UPDATE|APPEND ":" PATH "%%"; kind in upper case, path as written.
bool ParseBlockHeader(const TReplyLine& line, std::string& kind, std::string& path);

// "%%PROPOSE:" snippet|source|library "%%"; kind in lower case.
bool ParseProposeHeader(const TReplyLine& line, std::string& kind);

// Convenience forms over a plain line, for tests and single checks.
bool FindCommand(std::string_view line, std::string_view name, bool need_argument, std::string& argument);
bool FindTripleCommand(std::string_view line, std::string_view name, std::string& a, std::string& b, std::string& c);
bool ParseBlockHeader(std::string_view line, std::string& kind, std::string& path);
bool ParseProposeHeader(std::string_view line, std::string& kind);
