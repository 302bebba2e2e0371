// Small text and file routines of the tool services and the agent loop: whole
// file reads and writes, splitting and replacing by text, and code-point
// counting. Callers in engine/tools and engine/loop use them under these
// names. Texts are byte strings holding UTF-8; none of the UTF-8 routines
// check the encoding, so callers validate first where it matters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Larger files are treated as unreadable by TryReadFileText.
inline constexpr size_t kMaxTextFileBytes = size_t{1} << 30;

// Whole regular file as bytes into `text`, true on success. A missing file,
// a folder, a FIFO or device (opened without blocking), a file above
// `max_bytes` or any read error gives "" and false.
bool TryReadFileText(const std::string& path, std::string& text, size_t max_bytes = kMaxTextFileBytes);

// Creates or truncates the file (new files 0666 less the umask) and writes
// the text. Throws EFileError (common/file_util.hpp) on any failure.
void WriteFileText(const std::string& path, std::string_view text);

// The parts between the delimiters; a text ending in the delimiter gives an
// empty last part and an empty text one empty part. An empty delimiter gives
// the whole text as the only part.
std::vector<std::string> SplitByText(std::string_view delimiter, std::string_view text);

// Every occurrence of `from`, left to right, replaced by `to`; replaced text
// is not searched again. An empty `from` leaves the text unchanged.
std::string ReplaceAllText(std::string_view text, std::string_view from, std::string_view to);

// The text without the line feeds (byte 10 only) at its end.
std::string StripTrailingLineFeeds(std::string_view text);

// Number of bytes that are not UTF-8 continuation bytes.
size_t Utf8CharCount(std::string_view text);

// The bytes before the (count+1)-th code point start; the whole text when it
// has `count` code points or fewer.
std::string Utf8Head(std::string_view text, size_t count);

// 1-based position of the needle in the text at or after the 1-based start,
// 0 when absent or the needle is empty. A start below 1 counts as 1.
size_t PosFrom(std::string_view needle, std::string_view text, size_t start);

// Tab, line feed, vertical tab, form feed, carriage return, space and 0x85.
bool IsBlankByte(char byte);

// The body of a JSON string (no quotes): \b \t \n \f \r \" \\ and \u00XX for
// the other bytes below 0x20 (and 0x7F when `escape_del`), with upper- or
// lower-case hex digits; every other byte, "/" included, unchanged.
std::string EscapeJsonBytes(std::string_view text, bool upper_hex, bool escape_del);

// The value in single quotes for a POSIX shell; each quote inside becomes '\''.
std::string ShellSingleQuote(std::string_view value);
