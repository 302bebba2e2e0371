// Static file responder: sends one file that the router has already found,
// resolved and cleared, with its validators (Last-Modified, weak ETag), its
// content type and the configured Cache-Control value; answers conditional
// requests with 304 and one byte range with 206 or 416. The file goes out
// through the response writer, which may compress it, or hands a large body
// that goes out as it is to the kernel.
//
// Called by the router for GET and HEAD only, and only after the real path
// passed the containment check. The file is opened without following a
// final symbolic link, and every validator comes from that descriptor, so a
// file swapped after the check is refused instead of served.
#pragma once

#include "srv_config.hpp"
#include "srv_http.hpp"
#include "srv_response.hpp"

#include <string>
#include <string_view>

enum TStaticResult {
  srOk,        // a complete answer was written (200, 206, 304 or 416)
  srNotFound,  // not a regular file or not openable; nothing was written
  srAborted,   // writing to the client failed; write nothing more
};

// real_path: canonical path of the file; script_path: mount-relative, from "/".
TStaticResult ServeStatic(TResponse& response, const TRequest& request, const std::string& real_path,
                          const std::string& script_path, const TServerConfig& config);

// Value of the first cache rule whose glob matches the file name or the whole
// script path (ASCII case folded); "" when none does.
std::string CacheControlFor(const std::string& script_path, const TServerConfig& config);

// Whether an If-None-Match value names the tag ("*" names every tag); weak
// and strong forms of one tag match.
bool ETagMatches(std::string_view value, std::string_view tag);

// Whether an If-Range value still names the file: a strong tag equal to the
// weak tag without "W/", or the date of the whole-second modification time.
bool IfRangeMatches(std::string_view value, std::string_view tag, int64_t mtime);

// Whether the file counts as unchanged since the If-None-Match /
// If-Modified-Since values (the tag test wins when its value is present).
bool NotModified(std::string_view if_none_match, std::string_view if_modified_since, std::string_view tag,
                 int64_t mtime);
