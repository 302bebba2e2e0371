/*
 * Keeps a JSON object that maps adapter to chat to session id in one file. Get, Set, Delete and
 * List each take the lock, read the whole file through Load and, when they change it, write it all
 * back through Save. The lock sits on a separate file because a save replaces the store by rename,
 * and a lock on the store itself would stay with the replaced file. Load's may_save answer must
 * reach Save, which refuses to write over damaged data that could not be moved.
 */
#include "core/vlm_sessions.hpp"

#include "common/clock.hpp"
#include "common/file_util.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace {

// Held for one operation; an unopenable lock file lets the operation run
// unlocked (an unwritable state folder must not stop lookups).
class TStoreLock {
 public:
  explicit TStoreLock(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (!fd_.Valid()) return;
    // A signal can interrupt the wait, so EINTR tries again; any other flock error ends the loop
    // and the operation goes on without the lock.
    while (::flock(fd_.Get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~TStoreLock() {
    if (fd_.Valid()) ::flock(fd_.Get(), LOCK_UN);
  }
  TStoreLock(const TStoreLock&) = delete;
  TStoreLock& operator=(const TStoreLock&) = delete;

 private:
  UniqueFd fd_;
};

// Invalid UTF-8 is written as the replacement character, where the default handler would throw. An
// indent of -1 gives a single line.
std::string Dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// A file of nothing but blanks counts as empty, so it is not kept aside and the next save may
// replace it.
bool HoldsData(const std::string& text) { return text.find_first_not_of(" \t\r\n") != std::string::npos; }

// Moves a damaged file out of the way of the next save, without replacing
// anything; false when it stays where it is.
bool KeepAside(const std::string& path) {
  const std::string stamped = path + ".bad-" + UtcIsoStamp(UnixSeconds());
  std::string kept = stamped;
  // RENAME_NOREPLACE fails with EEXIST on a taken name; the tries run from the plain stamp through
  // "-2", "-3" and so on to "-99", then give up.
  for (int n = 2; ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) != 0; ++n) {
    if (errno != EEXIST || n > 99) {
      std::cerr << "vlmengine serve: " + path +
                       " is damaged (not a JSON object) and cannot be kept aside: " + std::strerror(errno) +
                       "; it is left as it is\n";
      return false;
    }
    kept = stamped + "-" + std::to_string(n);
  }
  static_cast<void>(::fchmodat(AT_FDCWD, kept.c_str(), 0600, AT_SYMLINK_NOFOLLOW));
  std::cerr << "vlmengine serve: " + path + " is damaged (not a JSON object); it is kept as " + kept +
                   " and the sessions start empty\n";
  return true;
}

}  // namespace

// lock_path_ is built from the member path_, since the parameter has been moved from by then; this
// relies on path_ being declared first.
TSessionStore::TSessionStore(std::string path) : path_(std::move(path)), lock_path_(path_ + ".lock") {}

Json TSessionStore::Load(bool& may_save) const {
  may_save = true;
  struct stat st {};
  // may_save stays true here, as there is no text to lose.
  if (::stat(path_.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Json::object();
  const std::string text = ReadFileIfPresent(path_);
  Json store;
  if (TryParseJson(text, store) && store.is_object()) return store;
  // What is left of a damaged file is kept, once, by whoever reads it first.
  if (HoldsData(text)) may_save = KeepAside(path_);
  return Json::object();
}

void TSessionStore::Save(const Json& store, bool may_save) const {
  if (!may_save) throw EFileError(path_ + " is damaged and could not be kept aside; it is not written over");
  const TReplaceResult saved = ReplaceFileAtomic(path_, Dump(store, 2) + "\n", 0600);
  if (!saved.ok) throw EFileError(saved.error);
}

std::string TSessionStore::Get(const std::string& adapter, const std::string& chat) {
  TStoreLock lock(lock_path_);
  bool may_save = true;
  const Json store = Load(may_save);
  const Json* chats = JsonMember(store, adapter.c_str());
  // An adapter entry that is not an object reads as nothing stored, whereas Set refuses to touch
  // it.
  if (!chats || !chats->is_object()) return "";
  return JsonStr(*chats, chat.c_str());
}

void TSessionStore::Set(const std::string& adapter, const std::string& chat, const std::string& session) {
  if (adapter.empty() || chat.empty() || session.empty()) return;
  TStoreLock lock(lock_path_);
  bool may_save = true;
  Json store = Load(may_save);
  auto it = store.find(adapter);
  if (it == store.end()) {
    it = store.emplace(adapter, Json::object()).first;
  } else if (!it->is_object()) {
    // Thrown before Save, so the file keeps its content.
    throw EFileError("sessions.json: the entry of " + adapter + " is not an object");
  }
  (*it)[chat] = session;
  Save(store, may_save);
}

void TSessionStore::Delete(const std::string& adapter, const std::string& chat) {
  TStoreLock lock(lock_path_);
  bool may_save = true;
  Json store = Load(may_save);
  // An empty adapter clears the store whatever chat holds. The save follows even when nothing
  // matched.
  if (adapter.empty()) {
    store = Json::object();
  } else if (chat.empty()) {
    store.erase(adapter);
  } else {
    auto it = store.find(adapter);
    if (it != store.end() && it->is_object()) it->erase(chat);
  }
  Save(store, may_save);
}

std::string TSessionStore::List() {
  TStoreLock lock(lock_path_);
  bool may_save = true;
  return Dump(Load(may_save), -1);
}
