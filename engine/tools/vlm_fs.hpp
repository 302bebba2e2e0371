// The file service: one request (a JSON object naming its zones, the file
// operation in `fsop` or `op`, and the operation's members) in, one reply
// object out, `ok` true with the operation's members or `ok` false with
// `error`. Reached from the `fs` mode of the command line and from the socket
// service. Every path is a zone path walked by vlm_zones; changing
// operations are appended to the request's audit log.
//
// RunFsRequest never raises for anything a request can contain. The
// operation routines raise EFs (and may let other std::exceptions through);
// RunFsRequest turns both into the error reply.
#pragma once

#include "common/json_io.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct TModeContext;

// The largest file a write may leave: its offset plus its data, in bytes.
constexpr int64_t kMaxFileExtent = 536870912;

// A write's base64 text held apart from its request (the fs mode leaves a
// long one in the request file), handed out in pieces, in order.
class TWriteData {
 public:
  virtual ~TWriteData() = default;
  // At least the length of the text.
  virtual size_t SizeBound() const = 0;
  // Calls `take` with each piece in order; false, with errno set, once the
  // text cannot be read or `take` answered false.
  virtual bool EachPiece(const std::function<bool(std::string_view piece)>& take) const = 0;
};

// `data`, when given, is the write's `data_b64` in place of the member.
Json RunFsRequest(const Json& request, const TWriteData* data = nullptr);

// Dispatch handler of the mode word "fs": reads --request-file, prints the
// reply as one compact line, answers 0 (2 without --request-file).
int FsMode(const TModeContext& context);

Json FsList(const Json& request);
Json FsStat(const Json& request);
Json FsRead(const Json& request);
Json FsMkdir(const Json& request);
Json FsNewFile(const Json& request);
Json FsRename(const Json& request);
Json FsMove(const Json& request);
Json FsWrite(const Json& request, const TWriteData* data = nullptr);

// Request members: a number of another width or type counts as absent.
int64_t RequestInt64(const Json& request, const char* key, int64_t def);
bool RequestBool(const Json& request, const char* key, bool def);

// {"ok":true} to which an operation adds its members.
Json OkReply();
