// Reads of the files the bridge poll and the session check look at (reply
// files, session files, the supervisor's token). False on any failure;
// never throws.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

// Whole file; false (and empty) on any error or for a folder. With `status`
// given, the status of the descriptor it was read from goes there.
bool ReadFileBytes(const std::string& path, std::string& out, struct stat* status = nullptr);

// At most count bytes from the offset (fewer where the file ends).
bool ReadFileRange(const std::string& path, int64_t offset, int64_t count, std::string& out);
