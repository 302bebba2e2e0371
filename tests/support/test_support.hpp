// Helpers for black-box and unit tests: run a built program, temporary
// folders, and waiting on a condition with a deadline instead of sleeping.
#pragma once

#include "common/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vt {

// The curl the HTTP tests drive, and the " — " that joins parts of messages.
inline constexpr const char kCurl[] = "/usr/bin/curl";
inline const std::string kSpacedDash = " \xE2\x80\x94 ";

// `n` bytes of a fixed pseudo-random sequence for `seed`.
std::string RandomBytes(size_t n, unsigned seed);

// Path of a built program (build/bin/NAME) and of a fixture file.
std::string BinPath(const std::string& name);
std::string FixturePath(const std::string& name);
std::string SourcePath(const std::string& rel);

struct RunOptions {
  std::string stdin_text;
  // Added to (or overriding) the inherited environment; a value of nullopt
  // is not supported: use `unset` to remove a variable.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  std::string cwd;
  int timeout_ms = 30000;  // the child's group is killed after this
};

struct RunResult {
  int exit_code = -1;  // exit status, or 128+signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the arguments, in its own process group.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// A program running in the background, started with the options below. By
// default it runs in a process group of its own, with standard input from
// /dev/null and both outputs appended to the output file. Dropping it sends
// SIGTERM, then kills the whole group if it has not ended in 5 s.
struct BackgroundOptions {
  bool new_session = false;  // setsid instead of a process group of its own
  int as_user = -1;          // uid (and gid) to run as, when root
  // Added to (or overriding) the inherited environment; `unset` removes names.
  std::map<std::string, std::string> env{};
  std::vector<std::string> unset{};
  // Standard input is a pipe whose write end the holder keeps open
  // (StdinFd, CloseStdin): the program sees no end of input until then.
  bool keep_stdin = false;
  bool truncate = false;          // the output file starts empty
  int stdout_fd = -1;             // 0 or more: standard output, in place of the file
  bool stderr_inherited = false;  // standard error stays the test's own
  std::string stderr_path{};      // standard error to this file (started empty)
  // SIGTERM when the thread that started it ends, so a test killed early
  // leaves nothing running.
  bool end_with_parent = false;
};

class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& output, const BackgroundOptions& opts = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // -1 when the fork failed or the program has been reaped.
  int Pid() const { return pid_; }
  // The exit code (128+signal when killed) once it has ended within the time.
  std::optional<int> Wait(int timeout_ms);
  // SIGTERM, then Wait.
  std::optional<int> Stop(int timeout_ms = 10000);
  // SIGTERM to the group, SIGKILL to it after `grace_ms`, reaped; the exit
  // code when it ended within the grace.
  std::optional<int> StopGroup(int grace_ms = 5000);
  void Signal(int sig) const;
  // SIGKILL to the group and the process, and reaped.
  void Kill();
  // True until it has ended; an ended program is reaped here.
  bool Running();
  // The write end of standard input with keep_stdin, else -1.
  int StdinFd() const { return stdin_.Get(); }
  void CloseStdin() { stdin_.Reset(); }

 private:
  int pid_ = -1;
  int group_ = -1;  // kept after the reap, for members left behind
  UniqueFd stdin_;
};

// Owner of a fresh folder under $TMPDIR, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file below the folder (parents created); returns its path.
  std::string Write(const std::string& rel, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path);
// How many times `part` stands in `text`, not overlapping.
size_t CountOf(const std::string& text, const std::string& part);
// What a regular file holds from an offset on, without following a link or
// waiting on a FIFO: for a file that grows under a wait, read on from where
// the last look stopped. A negative offset counts from the end.
struct TFilePart {
  std::string text;
  uint64_t size = 0;   // the file's size at this read
  bool found = false;  // a regular file by that name
};
TFilePart ReadFrom(const std::string& path, int64_t offset);
void WriteAll(const std::string& path, const std::string& content, int mode = 0644);
// Replaces every `from` in the file by `to`; the file keeps its mode.
void ReplaceAllIn(const std::string& path, const std::string& from, const std::string& to);

// The permission bits of the path itself (a link is not followed), or -1
// when there is nothing by that name.
int ModeOf(const std::string& path);
// True when there is anything by that name, a dangling link too.
bool Exists(const std::string& path);

// The pause before the next try of a wait begun at start: an eighth of the
// time waited so far, within [least_ms, most_ms] and never past the deadline.
// A long wait on a condition that starts a program (a probe, a status
// query) would otherwise keep a core busy with those starts.
int PollPause(int64_t start, int64_t deadline, int least_ms, int most_ms);

// Polls the condition until it holds or the time is up: every few
// milliseconds at first, at most every 100 ms in a long wait.
bool WaitFor(const std::function<bool()>& cond, int timeout_ms = 5000);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The queue size of the TCP socket listening on `end` ("127.0.0.1:8081",
// "[::1]:8081"), as the kernel reports it (ss); -1 when none listens there.
int ListenQueue(const std::string& end);
// The queue size the kernel gives a socket that asks for the most.
int SystemListenQueue();

// Splits text into lines (without the line feeds).
std::vector<std::string> Lines(const std::string& text);

}  // namespace vt
