// File manifests: a JSON object mapping relative file paths to SHA-256
// digests, either under a `files` member or as the top-level object itself.
// Read by the supervisor's integrity guard and the desktop shell's start-up
// check; both hash the files themselves (common/sha256.hpp).
//
// Entries that could point outside the checked folder (empty, absolute, any
// "..", an embedded zero byte) and entries whose value is not a string are
// dropped while reading, so callers may join every path onto their root.
#pragma once

#include "common/json_io.hpp"

#include <map>
#include <string>
#include <string_view>

struct TFileManifest {
  bool is_object = false;                    // the document is a JSON object
  bool has_files_member = false;             // it has a `files` member that is an object
  std::map<std::string, std::string> files;  // path -> lower-case digest, byte order
};

// Reads the map out of an already parsed document; never throws.
TFileManifest ManifestFromJson(const Json& doc);

// Parses the text. False with the parser's message when it is not JSON; a
// document that is not an object gives true with is_object false and no files.
bool ParseManifest(std::string_view text, TFileManifest& out, std::string& error);
