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

std::vector<char*> CArray(std::vector<std::string>& texts) {
  std::vector<char*> array;
  for (std::string& text : texts) array.push_back(text.data());
  array.push_back(nullptr);
  return array;
}

// The item itself, held by a descriptor that is opened without following a
// link: the opener gets the descriptor's /proc name, which no later swap of a
// folder along the path can redirect.
UniqueFd OpenTarget(const TZonePath& path) {
  if (path.parts.empty()) return OpenZoneRoot(path.zone);
  std::string last;
  UniqueFd parent = WalkToParent(path.zone, path.parts, last);
  UniqueFd item(::openat(parent.Get(), last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!item.Valid()) RaiseErrno(last);
  struct stat st {};
  if (::fstat(item.Get(), &st) != 0) RaiseErrno(last);
  if (S_ISLNK(st.st_mode)) RaiseFs("a symbolic link is not opened");
  // A FIFO or device would leave the opener waiting on it.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) RaiseFs("not a regular file");
  return item;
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

void LaunchDetached(const std::string& program, const std::string& argument, const std::string& display, int keep_fd) {
  std::vector<std::string> args = {program, argument};
  std::vector<std::string> env = OpenerEnvironment(display);
  std::vector<char*> argv = CArray(args);
  std::vector<char*> envp = CArray(env);
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  TChildSetup setup;
  setup.group = EChildGroup::NewSession;
  setup.stdin_fd = setup.stdout_fd = setup.stderr_fd = null_fd.Get();
  setup.keep_fd = keep_fd;
  // The child only forks the opener and ends, so the opener is reparented and
  // never waited for; it inherits the session and the clean descriptors.
  const pid_t child = SpawnBody(setup, [&] {
    if (::fork() == 0) {
      if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(kExecFailedStatus);
    }
    return 0;
  });
  if (child < 0) return;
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
  LaunchDetached(opener, "/proc/self/fd/" + std::to_string(target.Get()), JsonStr(request, "display"), target.Get());
  return OkReply();
}
