/*
 * Builds a picture of the machine's processes by reading text files under /proc, with `ps` as the
 * fallback for the pid and parent table. The readers share one path: a file is read whole, the
 * stat line is cut after the command name, and its words are picked by index. SignalScope walks
 * that table to find descendants before it signals them. Nothing is cached, so each call sees the
 * processes of that moment, and one that vanishes during a scan is skipped.
 */
#include "sup_proctable.hpp"

#include "common/env_list.hpp"
#include "common/fd_io.hpp"
#include "common/fs.hpp"
#include "common/spawn.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "sup_spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

namespace {

// The words are views into `text`, so they must not outlive the string behind it. Runs of blanks
// give no empty words: " S  1 42\n" becomes "S", "1", "42".
std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The words of a stat line after the command name, which may itself hold
// blanks and parentheses: words[0] is the state, words[1] the parent pid.
std::vector<std::string_view> StatWordsAfterName(std::string_view stat) {
  // The last ')' ends the name, since what follows is a state letter and numbers. "7 (a) b) S 1 7
  // 7" gives "S", "1", "7", "7"; a search for the first ')' would take "b)" for the state.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  return SplitBlanks(stat.substr(close + 1));
}

// Looks for /proc/self rather than /proc, because an empty mount point would pass as a folder
// without holding any process.
bool ProcDirExists() { return IsFolder("/proc/self", ELinks::Follow); }

}  // namespace

// /proc files report size 0, so they are read until the end, not by size.
bool ReadProcFile(const std::string& path, std::string& out, size_t limit) {
  // `out` is untouched when the open fails. The close-on-exec flag keeps the descriptor out of
  // programs started meanwhile.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  out = ReadAllFd(fd.Get(), limit).data;
  return true;
}

// A blank line calls `fn` with an empty list, so callers check the word count before indexing. A
// final newline makes no extra call: "1 0\n2 1\n" gives two. The views passed to `fn` point into
// `text`.
void ForEachLineWords(std::string_view text, const std::function<void(const std::vector<std::string_view>&)>& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    fn(SplitBlanks(text.substr(pos, eol - pos)));
    pos = eol + 1;
  }
}

// ---- process table ---------------------------------------------------------

void ReadProcessTable(std::vector<pid_t>& pids, std::vector<pid_t>& parents) {
  // Results are appended, not replaced, so callers pass empty vectors. The two vectors run in
  // parallel: parents[i] belongs to pids[i], which is why both are pushed together after every
  // check has passed.
  if (!ProcDirExists()) {
    ReadProcessTableFromPs(pids, parents);
    return;
  }
  DIR* dir = opendir("/proc");
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    pid_t pid = 0;
    if (!ParseDecimalTo(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    std::string stat;
    // A process may end between readdir and this open; it is then left out and the scan goes on.
    // 1024 bytes are ample, as the short name and the parent pid stand at the start of the line.
    if (!ReadProcFile("/proc/" + std::to_string(pid) + "/stat", stat, 1024)) continue;
    const auto words = StatWordsAfterName(stat);
    pid_t parent = -1;
    if (words.size() < 2 || !ParseDecimalTo(words[1], parent) || parent < 0) continue;
    pids.push_back(pid);
    parents.push_back(parent);
  }
  closedir(dir);
}

bool ReadProcessTableFromPs(std::vector<pid_t>& pids, std::vector<pid_t>& parents) {
  const std::string path = FindInPath("ps", EnvText("PATH", "/usr/bin:/bin"));
  if (path.empty()) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const UniqueFd dev_null(open("/dev/null", O_RDWR | O_CLOEXEC));
  // The "=" after each column name suppresses the header line. Standard error goes to /dev/null,
  // so messages from ps do not mix with the rows.
  const pid_t pid = SpawnProgram({.setup = {.group = EChildGroup::Keep,
                                            .stdin_fd = dev_null.Get(),
                                            .stdout_fd = write_end.Get(),
                                            .stderr_fd = dev_null.Get()},
                                  .path = path,
                                  .argv = {path, "-A", "-o", "pid=", "-o", "ppid="},
                                  .env = CurrentEnvironment()});
  // Our copy of the write end must be closed before reading. While it is open the pipe has a
  // writer, and the read would not reach its end even after ps has exited.
  write_end.Reset();
  if (pid < 0) return false;
  // Reading comes before waiting: a long table fills the pipe, and ps would then block on its
  // write while we blocked in waitpid.
  const std::string text = ReadAllFd(read_end.Get(), 64u << 20).data;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Rows are added before the exit status is judged, so a false result may still come with rows.
  ForEachLineWords(text, [&](const std::vector<std::string_view>& words) {
    pid_t p = 0, pp = 0;
    if (words.size() == 2 && ParseDecimalTo(words[0], p) && ParseDecimalTo(words[1], pp) && p >= 1 && pp >= 0) {
      pids.push_back(p);
      parents.push_back(pp);
    }
  });
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TSignalScopeResult SignalScope(pid_t pid, int signal, const std::string& scope) {
  // kill gives 0 and -1 special meanings (our own group, and every process we may signal), and pid
  // 1 is init, so none of these may reach the calls below.
  if (pid <= 1) return {.status = ESignalScope::BadPid};
  if (scope == "leader") return {.count = kill(pid, signal) == 0 ? 1 : 0};
  // A whole group counts as 1 here, however many processes are in it, because kill reports one
  // result for all of them.
  if (scope == "group") return {.count = kill(-pid, signal) == 0 ? 1 : 0};
  if (scope != "children") return {.status = ESignalScope::BadScope};

  std::vector<pid_t> pids, parents;
  ReadProcessTable(pids, parents);
  std::vector<pid_t> found;
  // `seen` starts with the process itself, so it is not signalled, and it ends the walk if the
  // table holds a cycle, which can happen as the table is read while processes come and go.
  std::set<pid_t> seen{pid};
  std::vector<pid_t> frontier{pid};
  // Breadth-first walk by index, since push_back inside the loop may move the vector. With 11
  // under 10 and 12 under 11, a call for 10 finds 11, then 12, and returns a count of 2 if both
  // signals go out.
  for (size_t next = 0; next < frontier.size(); ++next) {
    for (size_t i = 0; i < pids.size(); ++i) {
      if (parents[i] == frontier[next] && seen.insert(pids[i]).second) {
        found.push_back(pids[i]);
        frontier.push_back(pids[i]);
      }
    }
  }
  int sent = 0;
  // Signals start after the whole tree is known. A process killed earlier would hand its children
  // to another parent, and the walk would lose them.
  for (const pid_t p : found) sent += kill(p, signal) == 0 ? 1 : 0;
  return {.count = sent};
}

bool ReadProcInfo(pid_t pid, TProcInfo& info) {
  if (pid <= 0) return false;
  const std::string base = "/proc/" + std::to_string(pid);
  std::string stat, status, cmdline;
  if (!ReadProcFile(base + "/stat", stat) || !ReadProcFile(base + "/status", status)) return false;
  const auto words = StatWordsAfterName(stat);
  // Filled in a local and moved out at the end, so `info` is unchanged whenever false is returned.
  TProcInfo out;
  out.pid = pid;
  // Index 19 is the start time, hence at least 20 words. Together with the pid it tells a process
  // from a later one that got the same number.
  if (words.size() < 20 || !ParseDecimalTo(words[1], out.parent_pid) || !ParseDecimalTo(words[2], out.group) ||
      !ParseDecimalTo(words[3], out.session) || !ParseDecimalTo(words[19], out.start_time)) {
    return false;
  }
  // The leading newline ties the match to the start of a line. The 5 skipped below is the length
  // of "\nUid:", and the first number after it is the real user id.
  const size_t uid_line = status.find("\nUid:");
  if (uid_line == std::string::npos) return false;
  const size_t eol = status.find('\n', uid_line + 1);
  const auto uids = SplitBlanks(std::string_view(status).substr(uid_line + 5, eol - uid_line - 5));
  if (uids.empty() || !ParseDecimalTo(uids[0], out.uid)) return false;
  // An unreadable or empty command line is no failure: argv just stays empty, as for a zombie.
  // Empty arguments are kept, so "a\0\0b\0" gives "a", "", "b".
  if (ReadProcFile(base + "/cmdline", cmdline)) {
    size_t pos = 0;
    while (pos < cmdline.size()) {
      size_t zero = cmdline.find('\0', pos);
      if (zero == std::string::npos) zero = cmdline.size();
      out.argv.push_back(cmdline.substr(pos, zero - pos));
      pos = zero + 1;
    }
  }
  info = std::move(out);
  return true;
}

std::vector<pid_t> SessionMembers(pid_t sid) {
  std::vector<pid_t> members;
  // An empty result also comes back when /proc cannot be opened; there is no `ps` fallback here.
  if (sid <= 1) return members;
  DIR* dir = opendir("/proc");
  if (!dir) return members;
  while (const dirent* entry = readdir(dir)) {
    pid_t pid = 0, group = 0, session = 0;
    if (!ParseDecimalTo(std::string_view(entry->d_name), pid) || pid <= 1) continue;
    std::string stat;
    if (!ReadProcFile("/proc/" + std::to_string(pid) + "/stat", stat, 1024)) continue;
    const auto words = StatWordsAfterName(stat);
    // A zombie has nothing left to stop, and counting it would keep a caller waiting until its
    // parent reaps it.
    if (words.size() < 4 || words[0] == "Z" || !ParseDecimalTo(words[2], group) || !ParseDecimalTo(words[3], session)) {
      continue;
    }
    if (session == sid || group == sid) members.push_back(pid);
  }
  closedir(dir);
  return members;
}

std::string ProcArgv0(pid_t pid) {
  std::string cmdline;
  if (pid <= 0 || !ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) return "";
  // Without a zero byte, find returns npos and substr yields the whole text.
  return cmdline.substr(0, cmdline.find('\0'));
}

std::string BootId() {
  std::string text;
  if (!ReadProcFile("/proc/sys/kernel/random/boot_id", text)) return "";
  // Splitting drops the newline that ends the file. An empty id means the boot is unknown, and pid
  // files are then written without an identity.
  const auto words = SplitBlanks(text);
  return words.empty() ? "" : std::string(words[0]);
}
