// Random tokens for socket and key files: bytes from the kernel's
// cryptographic source, written as lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>

// `byte_count` random bytes as 2 * byte_count hex digits; false (and `hex`
// empty) when the random source cannot be read.
bool RandomHex(size_t byte_count, std::string& hex);
