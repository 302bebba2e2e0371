// Running children's logs kept within their size. A child writes into a
// pipe; one log relay process (a fork of the supervisor, in a session of its
// own) reads the pipes of all children, appends what arrives to each log file
// and rotates the file before a write would take it past its limit, so no
// file grows past the limit while its child runs and nothing is lost but what
// the rotation drops.
//
// The supervisor hands the relay each pipe's read end over a socket pair and
// hears back when a pipe has been drained (its last writer closed it and all
// it held is written). It keeps a copy of each read end until then, so a
// relay that dies leaves no pipe without a reader: the children's writes
// wait in their pipes until KeepLogRelay gives them all to a new relay. The relay ignores SIGTERM, SIGINT and SIGHUP
// and ends once the supervisor's end of the socket is closed and its last pipe is drained: it outlives a supervisor
// killed with -9 for as long as the children it serves, so a child that a later supervisor takes over never writes into
// a pipe nobody reads. sup_spawn uses it (SpawnLogged with a TLogTarget) and reaps it; single-threaded use only.
#pragma once

#include "common/unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

// The log opened for appending, 0640 for a new file (the folder must exist).
UniqueFd OpenLogFile(const std::string& path);

// Appends to the file at `path`, keeping it at most `limit_bytes` (> 0) long:
// before a write that would not fit, the file is cut at its last line end
// that fits (at the limit when a line alone is longer) and rotated like
// RotateLog, keeping `keep` old files. A file that someone else rotated away
// is followed to the new one at `path`.
class TLogWriter {
 public:
  // `fd` may be invalid: the file is opened at the first write.
  TLogWriter(std::string path, int64_t limit_bytes, int keep, UniqueFd fd);
  // What cannot be written (a full disk) is dropped.
  void Write(std::string_view data);

 private:
  // The size of the file at the path, reopened when it is no longer the one
  // held; -1 when it cannot be opened.
  int64_t Current();
  void Rotate();

  std::string path_;
  int64_t limit_;
  int keep_;
  UniqueFd fd_;
};

// Hands the read end of a child's output pipe to the relay, starting one when
// none runs. False when no relay takes it (the child should then write to
// its file itself); else `id` names the pipe for AwaitDrained.
bool RelayPipe(const UniqueFd& from, const std::string& path, int64_t limit_bytes, int keep, uint64_t& id);

// The child behind pipe `id` has ended: waits up to `timeout_ms` for the
// relay to have written all it wrote. Returns at once without a relay.
void AwaitDrained(uint64_t id, int timeout_ms);

// No one waits for pipe `id` any more (its child was given up on).
void ForgetPipe(uint64_t id);

// What became of the relay since the last KeepLogRelay.
struct TRelayNews {
  pid_t ended = 0;      // a relay that ended, or stopped answering, while it served
  int status = -1;      // its wait status when it was reaped by then, else -1
  pid_t started = 0;    // the relay that took its pipes over; 0: none (yet)
  size_t pipes = 0;     // how many pipes that one was given
  bool failed = false;  // pipes wait for a relay that could not be started
};

// Once per pass, after ReapChildren: takes in the drain reports, and when the
// relay has ended starts a new one and gives it every pipe still held.
TRelayNews KeepLogRelay();

// A relay of ours (not yet reaped): a child, but no orphan.
bool IsLogRelay(pid_t pid);

// ReapChildren reaped `pid` with wait status `status`: true when it was a
// relay (then forgotten).
bool LogRelayReaped(pid_t pid, int status);

// Shutdown, once the children are gone: lets the relays drain and end, waits
// up to `timeout_ms` for them and kills what is left after that.
void EndLogRelay(int timeout_ms);
