#include "tools/vlm_fs.hpp"

#include "common/base64.hpp"
#include "core/vlm_options.hpp"
#include "tools/vlm_audit.hpp"
#include "tools/vlm_fs_open.hpp"
#include "tools/vlm_fs_replace.hpp"
#include "tools/vlm_fs_request.hpp"
#include "tools/vlm_fs_tree.hpp"
#include "tools/vlm_tool_reply.hpp"
#include "tools/vlm_zones.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iostream>
#include <limits>

namespace {

const size_t kMaxListed = 5000;
const int64_t kDefaultReadLength = 65536;
const int64_t kMaxReadLength = 4194304;
// Base64 characters decoded and written at a time by a write: the buffer
// is reused memory that stays in the cache.
const size_t kDecodedPiece = 1 << 16;

using TFsOperation = Json (*)(const Json& request);

Json FsZones(const Json&) { return OkReply(); }
Json FsWriteMember(const Json& request) { return FsWrite(request); }

const struct {
  const char* name;
  TFsOperation run;
  bool audited;
} kOperations[] = {
    {"zones", FsZones, false},      {"list", FsList, false},    {"stat", FsStat, false},
    {"read", FsRead, false},        {"mkdir", FsMkdir, true},   {"newfile", FsNewFile, true},
    {"rename", FsRename, true},     {"move", FsMove, true},     {"copy", FsCopy, true},
    {"write", FsWriteMember, true}, {"delete", FsDelete, true}, {"empty_trash", FsEmptyTrash, true},
    {"open", FsOpen, true},
};

std::string OperationName(const Json& request) {
  const Json* fsop = JsonMember(request, "fsop");
  if (fsop && fsop->is_string()) return fsop->get<std::string>();
  return JsonStr(request, "op");
}

bool IsAudited(const std::string& name) {
  for (const auto& op : kOperations) {
    if (name == op.name) return op.audited;
  }
  return true;
}

Json Dispatch(const Json& request, const std::string& name, const TWriteData* data) {
  LoadZones(request);
  if (data && name == "write") return FsWrite(request, data);  // its data_b64 held apart
  for (const auto& op : kOperations) {
    if (name == op.name) return op.run(request);
  }
  RaiseFs("unknown file operation: " + name);
}

// The zone path of `member`, refusing the zone root with `root_message`.
TZonePath ItemPath(const Json& request, const char* member, const char* root_message) {
  TZonePath path = ParseZonePath(JsonStr(request, member));
  if (path.parts.empty()) RaiseFs(root_message);
  return path;
}

TZonePath WritableItemPath(const Json& request, const char* root_message) {
  TZonePath path = ParseZonePath(JsonStr(request, "path"));
  RequireWritable(path.zone);
  if (path.parts.empty()) RaiseFs(root_message);
  return path;
}

// The request's own `data_b64` text.
class TMemberData : public TWriteData {
 public:
  explicit TMemberData(const Json& request) {
    const Json* member = JsonMember(request, "data_b64");
    if (member && member->is_string()) text_ = member->get_ref<const std::string&>();
  }
  size_t SizeBound() const override { return text_.size(); }
  bool EachPiece(const std::function<bool(std::string_view)>& take) const override { return take(text_); }

 private:
  std::string_view text_;
};

// Decodes `data` a piece at a time, handing the bytes to `put` (false: stop,
// errno set), so that a large write is never held decoded as a whole.
bool DecodePieces(const TWriteData& data, const std::function<bool(const char*, size_t)>& put) {
  TBase64Decoder decoder;
  std::string buffer(TBase64Decoder::MaxBytes(kDecodedPiece) + 2, '\0');
  const bool read = data.EachPiece([&](std::string_view piece) {
    for (size_t at = 0; at < piece.size(); at += kDecodedPiece) {
      const size_t n = decoder.Feed(piece.substr(at, kDecodedPiece), buffer.data());
      if (n > 0 && !put(buffer.data(), n)) return false;
    }
    return true;
  });
  if (!read) return false;
  const size_t n = decoder.Finish(buffer.data());
  return n == 0 || put(buffer.data(), n);
}

// Writes the decoding of `data` at `offset`; `written` counts the bytes.
// False with errno set when a write failed.
bool WriteDecoded(int fd, const TWriteData& data, int64_t offset, int64_t& written) {
  written = 0;
  return DecodePieces(data, [&](const char* bytes, size_t n) {
    if (!WriteFully(fd, bytes, n, offset + written)) return false;
    written += static_cast<int64_t>(n);
    return true;
  });
}

// Whether the data would take the file past the limit: from the text's
// length while that settles it, else by decoding it once without keeping it.
bool PastTheLimit(const TWriteData& data, int64_t offset) {
  if (offset <= kMaxFileExtent - static_cast<int64_t>(data.SizeBound() / 4 * 3 + 2)) return false;
  int64_t size = 0;
  if (!DecodePieces(data, [&](const char*, size_t n) {
        size += static_cast<int64_t>(n);
        return true;
      })) {
    RaiseErrno("write");
  }
  return offset > kMaxFileExtent - size;
}

// The new content replaces the target only once it is complete, so a full
// disk leaves the old content in place. False when no temporary file may be
// made in the folder (the caller then writes in place).
bool ReplaceContent(int folder_fd, const std::string& last, const struct stat& target, const TWriteData& data,
                    int64_t& written) {
  const TContentReplace result = ReplaceFileContentWith(
      folder_fd, last, [&](int fd) { return WriteDecoded(fd, data, 0, written); }, target.st_mode, &target);
  if (result.status == EReplace::NoTempFile) return false;
  if (result.status == EReplace::Failed) {
    errno = result.err;
    RaiseErrno("write");
  }
  return true;
}

// A write lands where the client said or nowhere: a negative, fractional or
// non-numeric offset would otherwise become a write at the file's start.
int64_t WriteOffset(const Json& request) {
  const Json* value = JsonMember(request, "offset");
  if (!value || value->is_null()) return 0;
  if (value->is_number_unsigned() || (value->is_number_integer() && value->get<int64_t>() >= 0)) {
    return RequestInt64(request, "offset", 0);
  }
  RaiseFs("offset must be a whole number of bytes, 0 or more");
}

// Opens (creating when missing) the file to write; `created` tells whether
// this call made it, so that a failed write can take it away again.
UniqueFd OpenForWrite(int folder_fd, const std::string& last, bool create_only, bool& created, struct stat& info) {
  struct stat existing {};
  const bool exists = StatNoFollow(folder_fd, last, existing);
  if (exists && create_only) RaiseFs(ErrnoText(last, EEXIST));
  UniqueFd fd = OpenRegularFile(folder_fd, last, O_WRONLY | (exists ? 0 : O_CREAT | O_EXCL), 0644, last, info);
  created = !exists;
  return fd;
}

}  // namespace

Json OkReply() { return Json{{"ok", true}}; }

int64_t RequestInt64(const Json& request, const char* key, int64_t def) {
  const Json* value = JsonMember(request, key);
  if (!value) return def;
  if (value->is_number_unsigned()) {
    const uint64_t n = value->get<uint64_t>();
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (std::isnan(d)) return def;
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return def;
}

bool RequestBool(const Json& request, const char* key, bool def) {
  const Json* value = JsonMember(request, key);
  return value && value->is_boolean() ? value->get<bool>() : def;
}

Json RunFsRequest(const Json& request, const TWriteData* data) {
  const std::string name = OperationName(request);
  const TAuditLog audit(request);
  Json reply;
  try {
    reply = Dispatch(request, name, data);
  } catch (const EFs& e) {
    reply = ErrorReply(e.Message());
  } catch (const std::exception& e) {
    reply = ErrorReply(e.what());
  }
  if (IsAudited(name)) audit.Write(request, name, reply);
  return reply;
}

int FsMode(const TModeContext& context) {
  const std::string path = GetOption(context.params, "--request-file", "");
  if (path.empty()) {
    std::cerr << "fs needs --request-file FILE\n";
    return 2;
  }
  const TFsRequestFile file = ReadFsRequestFile(path);
  PrintFsReply(RunFsRequest(file.request, file.data.get()), std::cout);
  return 0;
}

Json FsList(const Json& request) {
  TZone zone;
  UniqueFd folder = OpenZoneDir(JsonStr(request, "path"), zone);
  std::vector<std::string> names;
  bool truncated = false;
  if (!ReadEntryNames(folder.Get(), kMaxListed, names, truncated)) RaiseErrno("cannot list");
  Json entries = Json::array();
  for (const std::string& name : names) {
    struct stat st {};
    if (StatNoFollow(folder.Get(), name, st)) entries.push_back(EntryObject(name, st, folder.Get()));
  }
  Json reply = OkReply();
  reply["entries"] = std::move(entries);
  reply["truncated"] = truncated;
  reply["rw"] = zone.rw;
  return reply;
}

Json FsStat(const Json& request) {
  const TZonePath path = ParseZonePath(JsonStr(request, "path"));
  std::string last;
  UniqueFd parent = WalkToParent(path.zone, path.parts, last);
  struct stat st {};
  Json entry;
  if (!last.empty()) {
    if (!StatNoFollow(parent.Get(), last, st)) RaiseErrno(last);
    entry = EntryObject(last, st, parent.Get());
  } else {
    if (::fstat(parent.Get(), &st) != 0) RaiseErrno("stat");
    entry = EntryObject(path.zone.name, st, -1);
  }
  Json reply = OkReply();
  reply["stat"] = std::move(entry);
  reply["rw"] = path.zone.rw;
  return reply;
}

Json FsRead(const Json& request) {
  const TZonePath path = ItemPath(request, "path", "that is a folder");
  std::string last;
  UniqueFd parent = WalkToParent(path.zone, path.parts, last);
  struct stat st {};
  UniqueFd file = OpenRegularFile(parent.Get(), last, O_RDONLY, 0, last, st);
  const int64_t offset = RequestInt64(request, "offset", 0);
  const int64_t length = std::clamp<int64_t>(RequestInt64(request, "length", kDefaultReadLength), 0, kMaxReadLength);
  // The data is read into the end of the memory that then holds its base64
  // text, so the reply's largest member is the only memory it touches.
  std::string text(Base64EncodedSize(static_cast<size_t>(length)), '\0');
  const size_t data_at = text.size() - static_cast<size_t>(length);
  size_t got = 0;
  if (length > 0) {
    ssize_t n;
    do {
      n = ::pread(file.Get(), text.data() + data_at, static_cast<size_t>(length), offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) RaiseErrno(last);
    got = static_cast<size_t>(n);
  }
  Base64EncodeInPlace(text, data_at, got);
  Json reply = OkReply();
  reply["data_b64"] = "";
  reply["size"] = static_cast<int64_t>(st.st_size);
  reply["offset"] = offset;
  reply["eof"] = offset + static_cast<int64_t>(got) >= static_cast<int64_t>(st.st_size);
  // Moved in last: a member added after it would copy it as the object grows.
  reply["data_b64"].get_ref<std::string&>() = std::move(text);
  return reply;
}

Json FsMkdir(const Json& request) {
  const TZonePath path = WritableItemPath(request, "give the new folder a name");
  std::string last;
  UniqueFd parent = WalkToParent(path.zone, path.parts, last);
  CheckName(last);
  if (::mkdirat(parent.Get(), last.c_str(), 0755) != 0) RaiseErrno(last);
  return OkReply();
}

Json FsNewFile(const Json& request) {
  const TZonePath path = WritableItemPath(request, "give the new file a name");
  std::string last;
  UniqueFd parent = WalkToParent(path.zone, path.parts, last);
  CheckName(last);
  UniqueFd file(
      ::openat(parent.Get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!file.Valid()) RaiseErrno(last);
  return OkReply();
}

Json FsRename(const Json& request) {
  const TZonePath path = WritableItemPath(request, "the top folder cannot be renamed");
  const std::string new_name = JsonStr(request, "name");
  CheckName(new_name);
  std::string last;
  UniqueFd parent = WalkToParent(path.zone, path.parts, last);
  if (::renameat2(parent.Get(), last.c_str(), parent.Get(), new_name.c_str(), RENAME_NOREPLACE) != 0) {
    RaiseErrno("rename");
  }
  return OkReply();
}

Json FsMove(const Json& request) {
  const TZonePath path = ParseZonePath(JsonStr(request, "path"));
  RequireWritable(path.zone);
  const TZonePath target = ParseZonePath(JsonStr(request, "to_dir"));
  RequireWritable(target.zone);
  if (path.zone.name != target.zone.name) {
    RaiseFs("move works inside one zone; use copy to bring something in");
  }
  if (path.parts.empty()) RaiseFs("the top folder cannot be moved");
  std::string last;
  UniqueFd parent = WalkToParent(path.zone, path.parts, last);
  TZone zone;
  UniqueFd folder = OpenZoneDir(JsonStr(request, "to_dir"), zone);
  if (::renameat2(parent.Get(), last.c_str(), folder.Get(), last.c_str(), RENAME_NOREPLACE) != 0) {
    RaiseErrno("move");
  }
  return OkReply();
}

Json FsWrite(const Json& request, const TWriteData* data) {
  const TZonePath path = WritableItemPath(request, "give the file a name");
  const TMemberData member(request);
  const TWriteData& encoded = data ? *data : member;
  const int64_t offset = WriteOffset(request);
  if (PastTheLimit(encoded, offset)) RaiseFs("the file would be larger than the limit");
  std::string last;
  UniqueFd parent = WalkToParent(path.zone, path.parts, last);
  CheckName(last);
  bool created = false;
  struct stat st {};
  UniqueFd file = OpenForWrite(parent.Get(), last, RequestBool(request, "create_only", false), created, st);
  const bool replace = offset == 0 && RequestBool(request, "truncate", true);
  int64_t written = 0;
  try {
    if (replace && ReplaceContent(parent.Get(), last, st, encoded, written)) {
      // done: the target now holds the complete new content
    } else {
      if (replace && ::ftruncate(file.Get(), 0) != 0) RaiseErrno("write");
      if (!WriteDecoded(file.Get(), encoded, offset, written)) RaiseErrno("write");
    }
  } catch (const EFs&) {
    if (created) ::unlinkat(parent.Get(), last.c_str(), 0);
    throw;
  }
  Json reply = OkReply();
  reply["written"] = written;
  return reply;
}
