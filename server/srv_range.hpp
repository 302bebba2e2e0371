// Range request values of the static responder: one byte range at most.
// Stateless; never throws.
#pragma once

#include <cstdint>
#include <string_view>

enum class TRangeKind {
  rkNone,           // no Range value
  rkOk,             // one satisfiable byte range in first..last
  rkUnsatisfiable,  // well-formed, wholly outside the file: answer 416
  rkIgnore,         // unusable or unsupported: send the whole file
};

// One "bytes=" range against a file of `size` bytes. `first`/`last` start as
// 0 and size - 1 and hold the clamped range for rkOk.
TRangeKind ParseRange(std::string_view value, int64_t size, int64_t& first, int64_t& last);
