// Text and file helpers of vldialog: texts made fit for GTK widgets, small
// optional files read without hanging, and answers written to standard
// output with their failures seen.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The text as strict UTF-8: every byte that does not start a well-formed
// sequence (overlong forms, surrogates and code points above U+10FFFF count
// as malformed) becomes U+FFFD, and so does every control byte but tab and
// line feed (a NUL would cut the text short). GTK drops invalid text without
// a word. Every text a window shows goes through it.
std::string DisplayText(std::string_view text);

// Replaces "&", "<" and ">" by their entities, so the text shows as it is
// inside Pango markup (quotes are left alone).
std::string EscapeMarkup(std::string_view text);

// Past this many bytes a word is wider than any line; Pango looks for a word
// break across all of it on each line it wraps, so such a text wraps between
// characters throughout instead.
inline constexpr size_t kLongWordBytes = 256;
// True when the text holds a run of more than kLongWordBytes bytes where no
// line may break at a word: a word, or blanks (spaces, tabs) together with
// the word after them. Line feeds end a run.
bool HasLongWord(std::string_view text);

// The content of a regular file of at most `limit` bytes, opened without
// blocking (a FIFO never hangs). Nothing when it is missing, is not a regular
// file or cannot be read; a longer file gives its first `limit` bytes.
std::optional<std::string> ReadOptionalFile(const std::string& path, size_t limit);

// Writes all of the text to standard output. False when a write fails.
bool WriteStdout(std::string_view text);

// Leaves the program the way an unhandled error does: the message on
// standard error ("vldialog: unhandled error: ..."), exit code 217. For
// failures inside GTK handlers, where no exception may cross the toolkit.
[[noreturn]] void EndUnhandled(const std::string& message);
