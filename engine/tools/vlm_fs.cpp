#include "tools/vlm_fs.hpp"

#include "common/base64.hpp"
#include "core/vlm_options.hpp"
#include "tools/vlm_audit.hpp"
#include "tools/vlm_fs_open.hpp"
#include "tools/vlm_fs_replace.hpp"
#include "tools/vlm_fs_tree.hpp"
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
#include <memory>

namespace {

const size_t kMaxListed = 5000;
const int64_t kDefaultReadLength = 65536;
const int64_t kMaxReadLength = 4194304;
const int64_t kMaxFileExtent = 536870912;

using TFsOperation = Json (*)(const Json& request);

Json FsZones(const Json&) { return OkReply(); }

const struct {
  const char* name;
  TFsOperation run;
  bool audited;
} kOperations[] = {
    {"zones", FsZones, false},  {"list", FsList, false},    {"stat", FsStat, false},
    {"read", FsRead, false},    {"mkdir", FsMkdir, true},   {"newfile", FsNewFile, true},
    {"rename", FsRename, true}, {"move", FsMove, true},     {"copy", FsCopy, true},
    {"write", FsWrite, true},   {"delete", FsDelete, true}, {"empty_trash", FsEmptyTrash, true},
    {"open", FsOpen, true},
};

std::string OperationName(const Json& request) {
  const Json* fsop = JsonMember(request, "fsop");
  if (fsop && fsop->is_string()) return fsop->get<std::string>();
  return JsonStr(request, "op");
}

Json ErrorReply(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }

bool IsAudited(const std::string& name) {
  for (const auto& op : kOperations) {
    if (name == op.name) return op.audited;
  }
  return true;
}

Json Dispatch(const Json& request, const std::string& name) {
  LoadZones(request);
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

// The new content replaces the target only once it is complete, so a full
// disk leaves the old content in place. False when no temporary file may be
// made in the folder (the caller then writes in place).
bool ReplaceContent(int folder_fd, const std::string& last, const struct stat& target, const std::string& data) {
  const TReplaceResult result = ReplaceFileContent(folder_fd, last, data, target.st_mode, &target);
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

Json RunFsRequest(const Json& request) {
  const std::string name = OperationName(request);
  Json reply;
  try {
    reply = Dispatch(request, name);
  } catch (const EFs& e) {
    reply = ErrorReply(e.Message());
  } catch (const std::exception& e) {
    reply = ErrorReply(e.what());
  }
  if (IsAudited(name)) WriteAudit(request, name, reply);
  return reply;
}

int FsMode(const TModeContext& context) {
  Json request;
  if (!ReadRequestFile(context.params, request)) {
    std::cerr << "fs needs --request-file FILE\n";
    return 2;
  }
  std::cout << WriteJson(RunFsRequest(request)) << '\n';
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
  // Not zero-filled first: only the bytes read are ever looked at.
  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(length)]);
  size_t got = 0;
  if (length > 0) {
    ssize_t n;
    do {
      n = ::pread(file.Get(), buffer.get(), static_cast<size_t>(length), offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) RaiseErrno(last);
    got = static_cast<size_t>(n);
  }
  Json reply = OkReply();
  reply["data_b64"] = Base64Encode(std::string_view(buffer.get(), got));
  reply["size"] = static_cast<int64_t>(st.st_size);
  reply["offset"] = offset;
  reply["eof"] = offset + static_cast<int64_t>(got) >= static_cast<int64_t>(st.st_size);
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

Json FsWrite(const Json& request) {
  const TZonePath path = WritableItemPath(request, "give the file a name");
  const Json* encoded = JsonMember(request, "data_b64");
  const std::string data = Base64DecodeLenient(
      encoded && encoded->is_string() ? std::string_view(encoded->get_ref<const std::string&>()) : std::string_view());
  const int64_t offset = WriteOffset(request);
  if (offset > kMaxFileExtent - static_cast<int64_t>(data.size())) {
    RaiseFs("the file would be larger than the limit");
  }
  std::string last;
  UniqueFd parent = WalkToParent(path.zone, path.parts, last);
  CheckName(last);
  bool created = false;
  struct stat st {};
  UniqueFd file = OpenForWrite(parent.Get(), last, RequestBool(request, "create_only", false), created, st);
  const bool replace = offset == 0 && RequestBool(request, "truncate", true);
  try {
    if (replace && ReplaceContent(parent.Get(), last, st, data)) {
      // done: the target now holds the complete new content
    } else {
      if (replace && ::ftruncate(file.Get(), 0) != 0) RaiseErrno("write");
      if (!data.empty() && !WriteFully(file.Get(), data.data(), data.size(), offset)) {
        RaiseErrno("write");
      }
    }
  } catch (const EFs&) {
    if (created) ::unlinkat(parent.Get(), last.c_str(), 0);
    throw;
  }
  Json reply = OkReply();
  reply["written"] = static_cast<int64_t>(data.size());
  return reply;
}
