// SHA-256 (FIPS 180-4), written here so that file checks need no crypto
// library. Used by the supervisor's integrity guard and by every program that
// verifies a file manifest. A context is fed with any number of updates and
// finished once; reuse it only after another Sha256Init.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct TSha256Ctx {
  uint32_t state[8];
  uint8_t buffer[64];
  size_t used;     // bytes waiting in buffer
  uint64_t total;  // message length in bytes
};

void Sha256Init(TSha256Ctx& ctx);
void Sha256Update(TSha256Ctx& ctx, const void* data, size_t count);
// Pads and returns the digest as 64 lower-case hex digits.
std::string Sha256Final(TSha256Ctx& ctx);

// Digest of a byte string, 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// Digest of a file's content, read in 64 KiB pieces (links followed). False
// with an empty digest when the file cannot be opened or read, or is not a
// regular file (it is opened without blocking, so a FIFO never hangs).
bool FileSHA256(const std::string& path, std::string& digest);
