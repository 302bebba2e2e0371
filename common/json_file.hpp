// Parsing a JSON document straight from a file, for request files that can
// carry hundreds of megabytes of base64 data. The file is read in pieces and
// every string moves from the parser into the document instead of being
// copied, so the peak is about one copy of the largest string beyond the
// document itself (whole-text parsing holds the text, the parser's buffer
// and the document at once).
#pragma once

#include "common/json_io.hpp"

#include <string>

// Same document as ParseJson of the file's text. Throws EFileError
// (common/file_util.hpp) when the file cannot be opened and Json::parse_error
// when it is not JSON.
Json ParseJsonFile(const std::string& path);
