// Worker key files for the relay's tests, written by the separate
// worker_keys_writer program (libcrypto linked), and the relay settings the
// tests run with.
#pragma once

#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace vt {

// 34 and 23 printable characters; test values only.
inline const std::string kTestKeyText = "velmora-test-derivation-text-34chr";
inline const std::string kTestFallbackId = "velmora-test-fallback23";

// Writes the key file for `plaintext` under SHA-256(machine_id + key_text).
inline void WriteWorkerKeys(const std::string& path, const std::string& machine_id, const std::string& plaintext,
                            const std::string& key_text = kTestKeyText) {
  const RunResult r = Run({BinPath("worker_keys_writer"), path, machine_id, key_text, plaintext});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The machine id as the relay reads it: /etc/machine-id without the blanks
// around it, or the fallback when that file cannot be read.
inline std::string MachineIdOfThisHost(const std::string& fallback = kTestFallbackId) {
  if (::access("/etc/machine-id", R_OK) != 0) return fallback;
  std::string id = ReadAll("/etc/machine-id");
  const auto blank = [](char c) { return c == 0 || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' '; };
  while (!id.empty() && blank(id.back())) id.pop_back();
  size_t b = 0;
  while (b < id.size() && blank(id[b])) ++b;
  return id.substr(b);
}

}  // namespace vt
