/*
 * Keeps one descriptor per listen entry in `held_`, matched by host and port, together with
 * whether it listens yet. Prepare drops entries no longer asked for, turns placeholders into
 * listeners and opens what is still lacking; Fds then yields what a start can inherit. For a
 * process that already runs, TakeFrom fills `held_` by copying its sockets through /proc and
 * pidfd_getfd, or with placeholders that ListenNow activates later.
 */
#include "sup_listen.hpp"

#include "common/tcp_listen.hpp"
#include "common/tcp_owner.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Compares the host as written, so two spellings of one address count as different entries.
bool SameEnd(const TListenDef& a, const TListenDef& b) { return a.host == b.host && a.port == b.port; }

int Backlog(const TListenDef& def) { return def.backlog > 0 ? def.backlog : DefaultListenBacklog(); }

// The inodes of the listening sockets on the entry's address and port.
std::set<uint64_t> ListenerInodes(const TListenDef& def) {
  std::set<uint64_t> inodes;
  TTcpEnd want;
  if (!TcpEndOf(def.host, def.port, want)) return inodes;
  for (const TTcpSocket& s : TcpSocketsOnPort(def.port)) {
    if (s.Listening() && s.HasOwner() && s.local == want) inodes.insert(s.inode);
  }
  return inodes;
}

// The process's descriptor of one of those sockets, copied into ours.
UniqueFd CopyFromProcess(pid_t pid, const TListenDef& def) {
  // Looked up before the process is touched: an empty set, also the result of a host that does not
  // parse, leaves the caller to try a placeholder.
  const std::set<uint64_t> inodes = ListenerInodes(def);
  if (inodes.empty()) return {};
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.Valid()) return {};
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return {};
  UniqueFd copy;
  while (const dirent* e = ::readdir(fds)) {
    char target[64] = {};
    const std::string link = dir + "/" + e->d_name;
    // One byte less than the zeroed buffer, as readlink does not terminate its result. "." and
    // ".." are no links, so they fail here and are skipped.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    uint64_t inode = 0;
    if (n <= 0 || std::sscanf(target, "socket:[%lu]", &inode) != 1 || inodes.count(inode) == 0) continue;
    copy.Reset(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.Get(), std::atoi(e->d_name), 0)));
    // The process may have closed or reused the number since readlink, so the copy itself is
    // checked before it is kept.
    if (copy.Valid() && IsListeningTcp(copy.Get()) && LocalEndText(copy.Get()) == ListenText(def)) break;
    copy.Reset();
  }
  ::closedir(fds);
  return copy;
}

}  // namespace

// Also the key of `unavailable_told_` and the text a copied socket's address is compared with, so
// a change of format affects both.
std::string ListenText(const TListenDef& def) {
  const bool v6 = def.host.find(':') != std::string::npos;
  return (v6 ? "[" + def.host + "]" : def.host) + ":" + std::to_string(def.port);
}

// The pointer leads into `held_` and is good only until that vector changes.
TServiceListeners::THeld* TServiceListeners::Find(const TListenDef& def) {
  const auto it = std::find_if(held_.begin(), held_.end(), [&](const THeld& h) { return SameEnd(h.def, def); });
  return it == held_.end() ? nullptr : &*it;
}

// An entry skipped as unavailable counts as held too, so its absence alone does not make this
// false.
bool TServiceListeners::Holds(const std::vector<TListenDef>& defs) const {
  return std::all_of(defs.begin(), defs.end(), [&](const TListenDef& d) {
    return std::any_of(held_.begin(), held_.end(), [&](const THeld& h) { return SameEnd(h.def, d); }) ||
           unavailable_told_.count(ListenText(d)) > 0;
  });
}

std::string TServiceListeners::Prepare(const std::vector<TListenDef>& defs, std::vector<std::string>& notes) {
  std::vector<THeld> kept;
  for (THeld& h : held_) {
    const bool wanted = std::any_of(defs.begin(), defs.end(), [&](const TListenDef& d) { return SameEnd(d, h.def); });
    if (wanted) kept.push_back(std::move(h));
  }
  // The entries not moved over are destroyed here, which closes their sockets before new ones are
  // opened.
  held_ = std::move(kept);
  // Must come before the loop: a placeholder that cannot listen is dropped here, and the loop then
  // opens its entry anew.
  ListenNow(notes);
  for (const TListenDef& def : defs) {
    if (Find(def) != nullptr) continue;
    int err = 0;
    UniqueFd fd = OpenTcpListener(def.host, def.port, Backlog(def), EListen::Shared, err);
    const std::string text = ListenText(def);
    if (fd.Valid()) {
      held_.push_back(THeld{def, std::move(fd), true});
      unavailable_told_.erase(text);
      notes.push_back("holds " + text + " for it");
      continue;
    }
    if (AddressUnavailable(err)) {
      // Only the first failure adds a note; a later successful open erases the text, so a new loss
      // is told again.
      if (unavailable_told_.insert(text).second) {
        notes.push_back(text + " is not available on this machine (" + std::strerror(err) + "): not listened on");
      }
      continue;
    }
    // Entries opened before this one stay held, so the next call tries only the rest.
    return "cannot listen on " + text + ": " + std::strerror(err);
  }
  return "";
}

std::vector<int> TServiceListeners::Fds() const {
  std::vector<int> fds;
  for (const THeld& h : held_) {
    // A placeholder is left out, since a service given it could not accept connections on it.
    if (h.listening) fds.push_back(h.fd.Get());
  }
  return fds;
}

void TServiceListeners::TakeFrom(pid_t pid, const std::vector<TListenDef>& defs, std::vector<std::string>& notes) {
  held_.clear();
  for (const TListenDef& def : defs) {
    const std::string text = ListenText(def);
    UniqueFd copy = CopyFromProcess(pid, def);
    if (copy.Valid()) {
      held_.push_back(THeld{def, std::move(copy), true});
      notes.push_back("holds " + text + " again: the socket pid " + std::to_string(pid) + " listens on");
      continue;
    }
    int err = 0;
    UniqueFd placeholder = OpenTcpListener(def.host, def.port, 0, EListen::Placeholder, err);
    if (placeholder.Valid()) {
      // Marked false so that Fds passes over it until ListenNow succeeds.
      held_.push_back(THeld{def, std::move(placeholder), false});
      notes.push_back("holds " + text + " beside pid " + std::to_string(pid) + "; it listens there once that ends");
    } else {
      notes.push_back("cannot hold " + text + " beside pid " + std::to_string(pid) + " (" + std::strerror(err) +
                      "): it is opened again at the next start");
    }
  }
}

void TServiceListeners::ListenNow(std::vector<std::string>& notes) {
  for (THeld& h : held_) {
    if (h.listening) continue;
    if (::listen(h.fd.Get(), Backlog(h.def)) == 0) {
      h.listening = true;
    } else {
      notes.push_back("cannot listen on " + ListenText(h.def) + ": " + std::strerror(errno) + ": opening it anew");
      h.fd.Reset();
    }
  }
  // Removed after the loop, because erasing inside it would invalidate the iteration.
  std::erase_if(held_, [](const THeld& h) { return !h.fd.Valid(); });
}
