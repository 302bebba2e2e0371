// The request file and the reply line of the fs mode (vlm_fs's FsMode).
//
// A write's request file is mostly one long base64 string, `data_b64`. When
// that member sits once at the top level of a large file, the file is walked
// in pieces to find the string, only the rest is parsed, and the string stays
// in the file: the write reads it from there piece by piece (TWriteData), so
// neither the text nor the data is ever held whole and the long string never
// passes through the JSON lexer. A small file is read in one piece and parsed
// from memory; anything else (not a regular file, or of another shape) is
// parsed from the file as before. The document and the errors are the same
// whichever way is taken. Single-threaded.
#pragma once

#include "common/json_io.hpp"
#include "tools/vlm_fs.hpp"

#include <memory>
#include <ostream>
#include <string>

struct TFsRequestFile {
  Json request;                      // `data_b64` is "" when `data` holds it
  std::unique_ptr<TWriteData> data;  // the string left in the file, or null
};

// Throws EFileError (common/file_util) when the file cannot be opened and
// Json::parse_error when it is not JSON.
TFsRequestFile ReadFsRequestFile(const std::string& path);

// Writes the reply as WriteJson's compact line and a line feed; a `data_b64`
// string that needs no escaping is written straight from the reply.
void PrintFsReply(const Json& reply, std::ostream& out);
