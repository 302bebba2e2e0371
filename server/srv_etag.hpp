// Entity tags of the files the static responder sends. Stateless.
#pragma once

#include <cstdint>
#include <string>

// Weak tag: W/"<size hex>-<mtime hex>", lower-case, no leading zeros.
std::string MakeETag(int64_t size, int64_t mtime);
