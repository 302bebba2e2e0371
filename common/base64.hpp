// Standard base64 (RFC 4648 alphabet, "=" padding). The file service carries
// file data in its requests and replies this way.
#pragma once

#include <string>
#include <string_view>

std::string Base64Encode(std::string_view data);

// Lenient: every character outside the alphabet ("=" included) is skipped,
// and bits left over at the end that do not make a whole byte are dropped.
std::string Base64DecodeLenient(std::string_view text);

// The same up to the first character outside the alphabet ("=" and white
// space included); what was decoded before it is kept.
std::string Base64DecodePrefix(std::string_view text);
