#include "core/vlm_sessions.hpp"

#include "common/file_util.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Held for one operation; an unopenable lock file lets the operation run
// unlocked (an unwritable state folder must not stop lookups).
class TStoreLock {
 public:
  explicit TStoreLock(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (!fd_.Valid()) return;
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

std::string Dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

TSessionStore::TSessionStore(std::string path) : path_(std::move(path)), lock_path_(path_ + ".lock") {}

Json TSessionStore::Load() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Json::object();
  Json store;
  if (!TryParseJson(ReadFileIfPresent(path_), store) || !store.is_object()) return Json::object();
  return store;
}

void TSessionStore::Save(const Json& store) const {
  const TReplaceResult saved = ReplaceFileAtomic(path_, Dump(store, 2) + "\n", 0600);
  if (!saved.ok) throw EFileError(saved.error);
}

std::string TSessionStore::Get(const std::string& adapter, const std::string& chat) {
  TStoreLock lock(lock_path_);
  const Json store = Load();
  const Json* chats = JsonMember(store, adapter.c_str());
  if (!chats || !chats->is_object()) return "";
  return JsonStr(*chats, chat.c_str());
}

void TSessionStore::Set(const std::string& adapter, const std::string& chat, const std::string& session) {
  if (adapter.empty() || chat.empty() || session.empty()) return;
  TStoreLock lock(lock_path_);
  Json store = Load();
  auto it = store.find(adapter);
  if (it == store.end()) {
    it = store.emplace(adapter, Json::object()).first;
  } else if (!it->is_object()) {
    throw EFileError("sessions.json: the entry of " + adapter + " is not an object");
  }
  (*it)[chat] = session;
  Save(store);
}

void TSessionStore::Delete(const std::string& adapter, const std::string& chat) {
  TStoreLock lock(lock_path_);
  Json store = Load();
  if (adapter.empty()) {
    store = Json::object();
  } else if (chat.empty()) {
    store.erase(adapter);
  } else {
    auto it = store.find(adapter);
    if (it != store.end() && it->is_object()) it->erase(chat);
  }
  Save(store);
}

std::string TSessionStore::List() {
  TStoreLock lock(lock_path_);
  return Dump(Load(), -1);
}
