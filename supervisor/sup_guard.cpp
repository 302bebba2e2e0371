/*
 * Compares files under a root with the SHA-256 digests in a manifest, reports each deviation and,
 * if so configured, puts a kept copy back. TGuards holds one runner per guard, and TGuardsPart
 * connects them to the supervisor's reload, pass and status reply. A due Tick leads to Check,
 * which refreshes the manifest and then hashes only files whose stamp is not known to be good.
 * Deviations go through Report, which drops repeats, tries Restore and writes the flag file. Known
 * and Reported carry this memory from one check to the next, and a newly loaded manifest clears
 * both.
 */
#include "sup_guard.hpp"

#include "common/fd_io.hpp"
#include "common/file_util.hpp"
#include "common/manifest.hpp"
#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "sup_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

constexpr int kGuardLogKb = 1024;
constexpr int kGuardLogKeep = 3;
constexpr size_t kReadChunk = 65536;

// Shorter text comes back whole, so the word "missing" can stand in for a digest in the log.
std::string Short(const std::string& digest) { return digest.substr(0, 12); }

// The pieces of a relative path; false when one of them could climb out of
// the folder it is joined to.
bool SplitRelative(const std::string& rel, std::vector<std::string>& parts) {
  parts.clear();
  // A NUL byte is refused because the system calls take C strings and would see only the part
  // before it.
  if (rel.empty() || rel[0] == '/' || rel.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // "a//./b.txt" gives the pieces "a" and "b.txt", while "a/../b" is refused even though it would
  // stay inside. A path with no real piece, such as ".", fails at the final test.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return !parts.empty();
}

// Opens the folder that holds the last piece, beneath `root`, refusing any
// symbolic link on the way; with `create` missing folders are made.
TCopyResult OpenParentBeneath(const std::string& root, const std::vector<std::string>& parts, bool create,
                              UniqueFd& dir, std::string& error) {
  // The root itself may be reached through a symbolic link, as it comes from the configuration;
  // the refusal of links applies to the pieces below it.
  dir.Reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) {
    error = "cannot open " + root + ": " + ErrnoText();
    return crWriteFailed;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    int fd = ::openat(dir.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because another process may have made the folder in between. The open
      // that follows still refuses a link at that name.
      if (::mkdirat(dir.Get(), name, 0777) != 0 && errno != EEXIST) {
        error = "cannot create folder " + parts[i] + ": " + ErrnoText();
        return crWriteFailed;
      }
      fd = ::openat(dir.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // The error text is taken first, since fstatat may overwrite errno. The extra look is needed
      // to tell a link, reported as crOutsideRoot, from an ordinary failure to open.
      const std::string why = ErrnoText();
      struct stat st {};
      const bool link = ::fstatat(dir.Get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      error = parts[i] + (link ? " is a symbolic link" : ": " + why);
      return link ? crOutsideRoot : crWriteFailed;
    }
    // Each step opens relative to the folder already held, so replacing an earlier part of the
    // path cannot redirect the walk.
    dir.Reset(fd);
  }
  return crOk;
}

bool WriteAtomicAt(int dir, const std::string& name, const std::string& content, mode_t mode, std::string& error) {
  const TReplaceResult result = ReplaceFileAtomicAt(dir, name, content, mode);
  if (!result.ok) error = "cannot write " + name + ": " + ErrnoText(result.err);
  return result.ok;
}

bool ReadWhole(int fd, std::string& out) {
  TReadAllResult got = ReadAllFd(fd, SIZE_MAX);
  out = std::move(got.data);
  return got.ok;
}

// The whole regular file, opened without blocking: a FIFO or device planted
// at the path is refused instead of stalling the supervisor.
std::string ReadRegularFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) throw EFileError("cannot open " + path + ": " + ErrnoText());
  struct stat st {};
  // The type is checked on the open descriptor, so it describes the very file that is read next.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) throw EFileError(path + " is not a regular file");
  std::string text;
  if (!ReadWhole(fd.Get(), text)) throw EFileError("cannot read " + path + ": " + ErrnoText());
  return text;
}

// Joins size, modification time in seconds and inode, as in "120:1700000000:42"; with_nanos adds
// the nanoseconds as a fourth field. The two forms never compare equal, so a stamp must be
// compared with one made the same way.
std::string StampOf(const struct stat& st, bool with_nanos) {
  std::string s =
      std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + ":" + std::to_string(st.st_ino);
  if (with_nanos) s += ":" + std::to_string(st.st_mtim.tv_nsec);
  return s;
}

// "yyyy-mm-ddThh:nn:ss" in local time.
std::string FlagTime() {
  std::string t = NowStamp();
  // Index 10 is the separator after the ten characters of the date.
  if (t.size() > 10) t[10] = 'T';
  return t;
}

}  // namespace

// Any failure of stat gives an empty stamp, which Check treats as a missing file. Links are
// followed, so the stamp describes their target.
std::string FileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return StampOf(st, true);
}

// The source is read completely before anything under `root` is touched, so an unreadable source
// leaves the target and its folders as they were. The content is held in memory meanwhile.
TCopyResult CopyFileAtomic(const std::string& source, const std::string& root, const std::string& rel,
                           std::string& error) {
  std::vector<std::string> parts;
  if (!SplitRelative(rel, parts)) {
    error = "not a relative path: " + rel;
    return crOutsideRoot;
  }
  std::string content;
  struct stat st {};
  {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.Valid() || ::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode) || !ReadWhole(in.Get(), content)) {
      error = "cannot read " + source;
      return crNoSource;
    }
  }
  UniqueFd dir;
  const TCopyResult opened = OpenParentBeneath(root, parts, true, dir, error);
  if (opened != crOk) return opened;
  // Only the permission bits are carried over from the source; set-user-ID, set-group-ID and
  // sticky bits are dropped by the mask.
  return WriteAtomicAt(dir.Get(), parts.back(), content, st.st_mode & 0777, error) ? crOk : crWriteFailed;
}

// Links are refused at every piece below the root, including the last. On failure `digest` is
// empty and `stamp` is left untouched, so callers must test the result before using either.
bool DigestBeneath(const std::string& root, const std::string& rel, std::string& digest, std::string* stamp) {
  digest.clear();
  std::vector<std::string> parts;
  std::string error;
  UniqueFd dir;
  if (!SplitRelative(rel, parts) || OpenParentBeneath(root, parts, false, dir, error) != crOk) return false;
  UniqueFd fd(::openat(dir.Get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  TSha256Ctx ctx;
  Sha256Init(ctx);
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    Sha256Update(ctx, buf, static_cast<size_t>(n));
  }
  digest = Sha256Final(ctx);
  if (stamp) *stamp = StampOf(st, true);
  return true;
}

TGuardRunner::TGuardRunner(TGuardDef def, TErrorFn on_error) : Def(std::move(def)), on_error_(std::move(on_error)) {}

void TGuardRunner::Log(const std::string& message) const {
  AppendLogLine(Def.log, "[" + Def.name + "] " + message, kGuardLogKb, kGuardLogKeep);
}

// An absent entry reads as empty text. That cannot pass for a match, because the stamps and keys
// compared with it are not empty.
std::string TGuardRunner::Lookup(const std::map<std::string, std::string>& map, const std::string& rel) const {
  const auto it = map.find(rel);
  return it == map.end() ? std::string() : it->second;
}

std::string TGuardRunner::FullPath(const std::string& rel) const {
  if (!Def.root.empty() && Def.root.back() == '/') return Def.root + rel;
  return Def.root + "/" + rel;
}

bool TGuardRunner::Tick(uint64_t now) {
  if (!Def.enabled || now < NextCheck) return false;
  // The next check is counted from `now`, so intervals missed during a long pause are not made up.
  // With interval_s = 60 and now = 5000 it falls at 65000. The cast comes first so that the
  // product is computed in 64 bits.
  NextCheck = now + static_cast<uint64_t>(Def.interval_s) * 1000;
  Check();
  return true;
}

void TGuardRunner::LoadManifest() {
  struct stat st {};
  if (::stat(Def.manifest.c_str(), &st) != 0) {
    if (!MissingLogged) {
      Log("manifest not found: " + Def.manifest + " (nothing is checked until it exists)");
      MissingLogged = true;
    }
    // Forgetting the stamp as well makes a manifest that returns unchanged load again; otherwise
    // the comparison below would skip it and leave the list empty.
    Expected.clear();
    Files = 0;
    ManifestStamp.clear();
    return;
  }
  MissingLogged = false;
  const std::string stamp = StampOf(st, false);
  if (stamp == ManifestStamp) return;
  // Whatever goes wrong below is logged once for this version of the file;
  // the entries read before stay in force.
  ManifestStamp = stamp;
  std::string text;
  try {
    text = ReadRegularFile(Def.manifest);
  } catch (const std::exception& e) {
    Log(std::string("manifest cannot be read: ") + e.what());
    return;
  }
  TFileManifest manifest;
  std::string error;
  if (!ParseManifest(text, manifest, error)) {
    Log("manifest is not valid JSON: " + error);
    return;
  }
  if (!manifest.is_object) {
    Log("manifest is not a JSON object, ignored");
    return;
  }
  Expected = std::move(manifest.files);
  // Both memories belong to the old list: a stamp in Known vouches for a digest that may have
  // changed, and a deviation that persists should be reported against the new entries.
  Known.clear();
  Reported.clear();
  Files = static_cast<int32_t>(Expected.size());
  Log("manifest loaded: " + std::to_string(Files) + " files, root " + Def.root + ", restore=" + Def.restore);
}

// Returns the deviations found by this run, including ones Report has already logged earlier,
// whereas the member Violations grows only with new reports.
int TGuardRunner::Check() {
  LoadManifest();
  int violations = 0;
  for (const auto& [rel, expected] : Expected) {
    const std::string full = FullPath(rel);
    // Taken before hashing, so if a write during the hash alters the stamp, the next check sees a
    // difference and hashes the file again.
    const std::string stamp = FileStamp(full);
    if (stamp.empty()) {
      // A file that comes back must be hashed even if its stamp is the old one, for instance after
      // being moved away and back.
      Known.erase(rel);
      Report(rel, "MISSING", "missing", expected, "missing");
      // Looked up again because Report may have restored the file, and then it no longer counts as
      // missing.
      if (FileStamp(full).empty()) ++violations;
      continue;
    }
    // Known holds stamps of files that matched or were restored, so a good file costs one stat per
    // check, while a deviating one is hashed every time.
    if (stamp == Lookup(Known, rel)) continue;
    std::string found;
    if (FileSHA256(full, found) && found == expected) {
      Known[rel] = stamp;
      Reported.erase(rel);
      continue;
    }
    ++violations;
    Report(rel, "CHANGED", found, expected, stamp);
  }
  ++Checks;
  LastCheck = UnixNow();
  return violations;
}

// `key` identifies the state of the deviation: "missing", or the stamp of the changed file. A file
// missing for three checks is logged once, but a changed file that is modified again has a new
// stamp and is reported anew. Restore and the flag file follow the same rule, so a failed restore
// is attempted again only after the key changes or the manifest is reloaded.
void TGuardRunner::Report(const std::string& rel, const std::string& event, const std::string& found,
                          const std::string& expected, const std::string& key) {
  if (Lookup(Reported, rel) == key) return;
  Reported[rel] = key;
  ++Violations;
  LastViolation = event + " " + rel;
  Log(event + "  " + rel + "  sha=" + Short(found) + "  expected=" + Short(expected));
  const bool restored = Restore(rel, expected);
  if (restored) {
    ++Restored;
    // With the entry gone, the same deviation happening again counts as new. Recording the fresh
    // stamp spares the next check a hash, as Restore has just verified the content.
    Reported.erase(rel);
    Known[rel] = FileStamp(FullPath(rel));
  }
  WriteFlag(rel, event, restored);
}

bool TGuardRunner::Restore(const std::string& rel, const std::string& expected) {
  if (Def.restore != "copy") return false;
  const std::string kept =
      Def.restore_from + (!Def.restore_from.empty() && Def.restore_from.back() == '/' ? "" : "/") + rel;
  const std::string target = FullPath(rel);
  std::string kept_digest;
  if (!FileSHA256(kept, kept_digest)) {
    Log("RESTORE FAILED " + rel + ": no kept copy at " + kept);
    return false;
  }
  // The kept copy is checked before the target is overwritten, so an outdated or damaged copy
  // cannot replace the file.
  if (kept_digest != expected) {
    Log("RESTORE REFUSED " + rel + ": the kept copy does not match the manifest (" + Short(kept_digest) + " vs " +
        Short(expected) + ")");
    return false;
  }
  std::string error;
  switch (CopyFileAtomic(kept, Def.root, rel, error)) {
    case crOk:
      break;
    case crOutsideRoot:
      Log("RESTORE REFUSED " + rel + ": " + target + " leads outside the guarded root (" + error + ")");
      return false;
    default:
      Log("RESTORE FAILED " + rel + ": could not write " + target);
      return false;
  }
  std::string written;
  // The result is read back from disk through the walk that refuses links, so success means the
  // expected content lies beneath the root.
  if (DigestBeneath(Def.root, rel, written) && written == expected) {
    Log("RESTORED " + rel);
    return true;
  }
  Log("RESTORE FAILED " + rel + ": the written file does not verify");
  return false;
}

// Each new report replaces the file, so it describes the latest event only, whether or not the
// restore worked.
void TGuardRunner::WriteFlag(const std::string& rel, const std::string& event, bool restored) {
  if (Def.flag_file.empty()) return;
  Json flag = Json::object();
  flag["changed_at"] = FlagTime();
  flag["guard"] = Def.name;
  flag["file"] = rel;
  flag["event"] = event;
  flag["restored"] = restored;
  std::error_code ec;
  const auto folder = std::filesystem::path(Def.flag_file).parent_path();
  // The error code is not looked at: if the folder could not be made, the write below fails and
  // reports it.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  std::string error;
  if (!WriteFileAtomic(Def.flag_file, WriteJson(flag) + "\n", 0644, error) && on_error_) {
    on_error_("guard \"" + Def.name + "\": cannot write the flag file: " + error);
  }
}

Json TGuardRunner::StatusJson() const {
  Json g = Json::object();
  g["name"] = Def.name;
  g["enabled"] = Def.enabled;
  g["files"] = Files;
  g["checks"] = Checks;
  g["violations"] = Violations;
  g["restored"] = Restored;
  g["last_check"] = LastCheck;
  g["last_violation"] = LastViolation;
  return g;
}

// A guard whose definition is unchanged keeps its runner, and with it the counters, the known
// stamps and the time of its next check. A changed or new definition starts a fresh runner, and
// runners not carried over are destroyed when the list is replaced.
void TGuards::Apply(std::vector<TGuardDef>& defs) {
  std::vector<std::unique_ptr<TGuardRunner>> next;
  for (TGuardDef& def : defs) {
    std::unique_ptr<TGuardRunner>* kept = nullptr;
    for (auto& runner : runners_) {
      // Runners already moved to `next` leave null pointers behind, hence the test before the name
      // is read.
      if (runner && runner->Def.name == def.name) kept = &runner;
    }
    if (kept != nullptr && (*kept)->Def.SameAs(def)) {
      next.push_back(std::move(*kept));
    } else {
      next.push_back(std::make_unique<TGuardRunner>(std::move(def), on_error_));
    }
  }
  runners_ = std::move(next);
  defs.clear();
}

void TGuards::Tick(uint64_t now) {
  for (auto& runner : runners_) runner->Tick(now);
}

// Goes straight to Check, so neither the enabled setting nor the due time is consulted, and the
// regular schedule is not shifted.
void TGuards::CheckAll() {
  for (auto& runner : runners_) runner->Check();
}

Json TGuards::StatusJson() const {
  Json list = Json::array();
  for (const auto& runner : runners_) list.push_back(runner->StatusJson());
  return list;
}

// The message is part of the key, so each different error has its own limit of one line a minute.
// The callback keeps a reference to `sup`, which must therefore outlive this part.
TGuardsPart::TGuardsPart(TSupervisor& sup)
    : Guards([&sup](const std::string& message) { sup.LogLimited("guard:" + message, message); }) {}

// The definitions are moved out, which leaves next.Guards empty afterwards.
void TGuardsPart::Apply(TSupervisor&, TSupConfig& next, bool) { Guards.Apply(next.Guards); }

void TGuardsPart::Tick(TSupervisor&, uint64_t now) { Guards.Tick(now); }

void TGuardsPart::AddStatus(const TSupervisor&, Json& status, uint64_t) const {
  status["guards"] = Guards.StatusJson();
}

// The pointer belongs to the part and is valid only while that part exists; null means no guards
// part was added.
TGuards* SupGuards(TSupervisor& sup) {
  for (auto& part : sup.Parts) {
    if (auto* guards = dynamic_cast<TGuardsPart*>(part.get())) return &guards->Guards;
  }
  return nullptr;
}
