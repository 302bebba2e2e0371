/*
 * Opens a zone item on the desktop by handing its path to a separate program. FsOpen pins the
 * checked item with a descriptor, rebuilds its path as text, compares the two and then starts the
 * opener. The descriptor is held until FsOpen returns, so the comparison runs against the very
 * item that was checked. The launch takes two forks, and only the first child is waited for.
 */
#include "tools/vlm_fs_open.hpp"

#include "common/fs.hpp"
#include "common/spawn.hpp"
#include "common/unique_fd.hpp"
#include "core/vlm_proc.hpp"
#include "tools/vlm_fs.hpp"
#include "tools/vlm_zones.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

void AddWhenSet(std::vector<std::string>& env, const char* name) {
  const std::string value = EnvText(name);
  if (!value.empty()) env.push_back(std::string(name) + "=" + value);
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged while the
// array is used; execve needs the closing null.
std::vector<char*> CArray(std::vector<std::string>& texts) {
  std::vector<char*> array;
  for (std::string& text : texts) array.push_back(text.data());
  array.push_back(nullptr);
  return array;
}

// The item as it was checked: opened without following a link, never a
// link itself, and a file or a folder (a FIFO or device would leave the
// opener waiting on it).
UniqueFd OpenTarget(const TZonePath& path) {
  if (path.parts.empty()) return OpenZoneRoot(path.zone);
  std::string last;
  UniqueFd parent = WalkToParent(path.zone, path.parts, last);
  // O_PATH takes hold of the item without opening its content, so a FIFO cannot block here; with
  // O_NOFOLLOW a link yields a descriptor of the link itself, which the S_ISLNK test then refuses.
  UniqueFd item(::openat(parent.Get(), last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!item.Valid()) RaiseErrno(last);
  struct stat st {};
  if (::fstat(item.Get(), &st) != 0) RaiseErrno(last);
  if (S_ISLNK(st.st_mode)) RaiseFs("a symbolic link is not opened");
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) RaiseFs("not a regular file");
  return item;
}

std::string TargetPath(const TZonePath& path) {
  std::string target = path.zone.path;
  // A zone at "/" already ends in a slash: parts a and b give "/a/b" there, and "/srv/a/b" under
  // "/srv".
  for (const std::string& part : path.parts) target += (target.back() == '/' ? "" : "/") + part;
  return target;
}

// The opener gets a path, which it resolves itself: every component of it,
// from "/", must still be no link and lead to the checked item.
bool StillNamesItem(const std::string& target, int item_fd) {
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The text must be absolute, as its first slash is skipped: "/srv/a" opens "srv" as a folder
  // (from 1, end 4), then "a" as any type (from 5, end 6).
  size_t from = 1;
  while (at.Valid() && from < target.size()) {
    size_t end = target.find('/', from);
    if (end == std::string::npos) end = target.size();
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (end < target.size() ? O_DIRECTORY : 0);
    // An empty component from a doubled slash is skipped. A failed open leaves `at` invalid, which
    // ends the loop and makes the answer false.
    if (end > from) at.Reset(::openat(at.Get(), target.substr(from, end - from).c_str(), flags));
    from = end + 1;
  }
  struct stat named {};
  struct stat item {};
  return at.Valid() && ::fstat(at.Get(), &named) == 0 && ::fstat(item_fd, &item) == 0 && !S_ISLNK(named.st_mode) &&
         named.st_dev == item.st_dev && named.st_ino == item.st_ino;
}

}  // namespace

std::vector<std::string> OpenerEnvironment(const std::string& display) {
  const std::string home = EnvText("HOME");
  std::vector<std::string> env = {"PATH=" + EnvText("PATH"), "HOME=" + home};
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  const std::string xauthority = EnvText("XAUTHORITY");
  struct stat st {};
  if (!xauthority.empty()) {
    env.push_back("XAUTHORITY=" + xauthority);
  } else if (::stat((home + "/.Xauthority").c_str(), &st) == 0) {
    env.push_back("XAUTHORITY=" + home + "/.Xauthority");
  }
  AddWhenSet(env, "XDG_RUNTIME_DIR");
  AddWhenSet(env, "DBUS_SESSION_BUS_ADDRESS");
  env.push_back("LANG=C.UTF-8");
  return env;
}

void LaunchDetached(const std::string& program, const std::string& argument, const std::string& display) {
  std::vector<std::string> args = {program, argument};
  std::vector<std::string> env = OpenerEnvironment(display);
  std::vector<char*> argv = CArray(args);
  std::vector<char*> envp = CArray(env);
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  TChildSetup setup;
  setup.group = EChildGroup::NewSession;
  setup.stdin_fd = setup.stdout_fd = setup.stderr_fd = null_fd.Get();
  // The child only forks the opener and ends, so the opener is reparented and
  // never waited for; it inherits the session and the clean descriptors.
  const pid_t child = SpawnBody(setup, [&] {
    // The `_exit` keeps a failed exec from running on in this body as a second copy of the child.
    if (::fork() == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(kExecFailedStatus);
    }
    return 0;
  });
  if (child < 0) return;
  // Reaps the intermediate child; a signal must not cut the wait short, or the child would stay a
  // zombie.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Json FsOpen(const Json& request) {
  const TZonePath path = ParseZonePath(JsonStr(request, "path"));
  const UniqueFd target = OpenTarget(path);
  const std::string search = EnvText("PATH");
  std::string opener = FindOnPath("xdg-open", search);
  if (opener.empty()) opener = FindOnPath("open", search);
  if (opener.empty()) RaiseFs("no desktop opener (xdg-open) on this machine");
  const std::string target_path = TargetPath(path);
  if (!StillNamesItem(target_path, target.Get())) RaiseFs("the path changed while it was checked; nothing is opened");
  LaunchDetached(opener, target_path, JsonStr(request, "display"));
  return OkReply();
}
