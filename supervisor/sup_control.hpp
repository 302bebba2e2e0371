// The supervisor's control server: a Unix-domain stream socket on which a
// local client sends one JSON request line (with the control token) and gets
// one compact JSON reply line, then the connection is closed.
//
// TControlServer never blocks: its descriptor (an epoll set holding the
// listening socket, every open client and a deadline timer) is watched by the
// supervisor's loop, and Serve is called when it is readable. A client that
// is slow, silent or never reads its reply is dropped at its deadline; a wrong
// token is answered only after 150 ms, while the connection waits in the set.
// The operations act through TControlOps, so the server can be tested alone;
// TControlPart adapts a TSupervisor to it and plugs the server into its loop.
//
// Everything runs in the caller's one thread.
#pragma once

#include "common/json_io.hpp"
#include "common/unique_fd.hpp"
#include "sup_core.hpp"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// What the control operations need from the supervisor. The methods that
// return a text return "" on success, else the error message of the reply.
class TControlOps {
 public:
  virtual ~TControlOps() = default;
  virtual Json Status() = 0;
  virtual std::string StartService(const std::string& name) = 0;
  virtual std::string StopService(const std::string& name) = 0;
  virtual std::string RestartService(const std::string& name) = 0;
  // The pid of a service that may be signalled (starting or running, pid > 1).
  virtual std::string SignalTarget(const std::string& name, pid_t& pid) = 0;
  virtual std::string RunJob(const std::string& name, pid_t& pid) = 0;
  // The log file of a service (also a removed one), a job, or "supervisor".
  virtual bool LogFileOf(const std::string& name, std::string& path) = 0;
  virtual void GuardCheck() = 0;
  // Reloads now: "" once the new configuration is in force, else the
  // refusal, with the configuration's error lines.
  virtual std::string Reload() = 0;
  virtual void Shutdown() = 0;
  virtual void Log(const std::string& message) = 0;
};

// 2, 15, 1, 10 or 12 for INT, TERM, HUP, USR1, USR2 (also with "SIG"), case
// counting; 0 for any other name.
int SignalNumber(const std::string& name);

// The last `n` lines of the file (LF, CR LF or CR ends a line), each followed
// by a line feed, from at most its last 256 KiB; invalid UTF-8 is repaired. A
// missing file, or one that is no regular file, is empty. False with `error`
// when the file exists but cannot be read.
bool TailLines(const std::string& path, int n, std::string& text, std::string& error);

// The reply to the bytes a client sent (the first line is the request).
// `unauthorized` is set when the token was wrong: the reply is then sent only
// after the delay.
Json ControlReply(std::string_view received, const std::string& token, TControlOps& ops, bool& unauthorized);

// Compact JSON followed by a line feed.
std::string ReplyLine(const Json& reply);

struct TControlOptions {
  std::string socket_path;
  std::string group;  // empty: none
  int mode = 0600;
};

class TControlServer {
 public:
  static constexpr int kMaxRequest = 65536;
  static constexpr int kReadMs = 400;
  static constexpr int kUnauthorizedMs = 150;
  static constexpr int kWriteMs = 2000;
  static constexpr int kAcceptPerPass = 8;
  static constexpr size_t kMaxClients = 64;

  TControlServer(TControlOps& ops, std::string token);
  ~TControlServer();
  TControlServer(const TControlServer&) = delete;
  TControlServer& operator=(const TControlServer&) = delete;

  // Takes the lock, replaces a stale socket, binds, sets group and mode and
  // listens. Sets the process umask to 077 (never restored).
  bool Open(const TControlOptions& options, std::string& error);
  // Pollable: readable when Serve has work.
  int Fd() const { return epoll_.Get(); }
  // Accepts, reads, answers and drops at deadlines; never waits.
  void Serve();
  // Closes everything and deletes the socket file when it is still the one
  // this server bound.
  void Close();
  size_t Clients() const { return clients_.size(); }

 private:
  enum TPhase { phReading, phDelaying, phWriting };
  struct TClient {
    UniqueFd fd;
    TPhase phase = phReading;
    int64_t deadline = 0;
    std::string buffer;  // received, then the reply
    size_t written = 0;
  };

  void AcceptSome();
  void OnClient(int fd, uint32_t events, int64_t now);
  void Answer(TClient& client, const Json& reply, int64_t now);
  void StartWriting(TClient& client, int64_t now);
  bool WriteSome(TClient& client);
  void Drop(int fd);
  void ExpireDeadlines(int64_t now);
  void ArmTimer();
  void WatchListener(bool on);

  TControlOps& ops_;
  std::string token_;
  UniqueFd epoll_, timer_, listen_;
  std::string socket_path_;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  bool listening_ = false;
  std::map<int, TClient> clients_;
};

// The control server of a TSupervisor: opened at start-up with its token and
// configuration, served from its loop, closed at the end of Run.
class TControlPart : public TSupPart, public TControlOps {
 public:
  explicit TControlPart(TSupervisor& sup);
  bool Open(TSupervisor& sup, std::string& error) override;
  int WaitFd() const override { return server_ ? server_->Fd() : -1; }
  void OnReadable(TSupervisor& sup) override;
  void Close(TSupervisor& sup) override;

  Json Status() override;
  std::string StartService(const std::string& name) override;
  std::string StopService(const std::string& name) override;
  std::string RestartService(const std::string& name) override;
  std::string SignalTarget(const std::string& name, pid_t& pid) override;
  std::string RunJob(const std::string& name, pid_t& pid) override;
  bool LogFileOf(const std::string& name, std::string& path) override;
  void GuardCheck() override;
  std::string Reload() override;
  void Shutdown() override;
  void Log(const std::string& message) override;

 private:
  TSvcRt* LiveService(const std::string& name);

  TSupervisor& sup_;
  std::unique_ptr<TControlServer> server_;
};
