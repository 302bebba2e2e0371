// `vlmengine exec` as the web app meets it: a request file in, one compact
// JSON line out, under the real kernel's Landlock.
#include "common/json_io.hpp"
#include "support/other_user.hpp"
#include "support/proc_group.hpp"
#include "support/test_support.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>

namespace {

// Each test gets a fresh temporary folder with one writable zone, pub, inside it. The request file
// and the audit log lie beside the zone, not in it.
class ExecCli : public ::testing::Test {
 protected:
  void SetUp() override {
    pub_ = dir_.path() + "/pub";
    ::mkdir(pub_.c_str(), 0755);
  }

  // Sends either a built request or a raw one. Keys in `extra` are laid over a default request
  // that holds only the public zone; a non-empty `request_text` is written as it stands and
  // `extra` is then ignored, which is how malformed requests and requests without zones are made.
  vt::RunResult Exec(const Json& extra, const std::string& request_text = "") {
    Json request = {{"zones", Json::array({{{"name", "public"}, {"path", pub_}, {"rw", true}}})}};
    for (auto& [k, v] : extra.items()) request[k] = v;
    const std::string file = dir_.Write("req.json", request_text.empty() ? request.dump() : request_text);
    vt::RunOptions opts;
    opts.env["VLMENGINE_ADAPTERS"] = dir_.path();
    return vt::Run({vt::BinPath("vlmengine"), "exec", "--request-file", file}, opts);
  }

  // The first newline has to be the last byte, so a second line or any trailing text fails the
  // check before the parsed reply is used.
  static Json Reply(const vt::RunResult& r) {
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    return ParseJson(r.out);
  }

  vt::TempDir dir_;
  std::string pub_;
};

TEST_F(ExecCli, RunsConfined) {
  // Shows that the binary starts at all, so a later failure is about exec and not about a broken
  // build.
  vt::RunResult probe = vt::Run({vt::BinPath("vlmengine"), "version"});
  ASSERT_EQ(probe.exit_code, 0);
  // The first command writes inside the zone and the second outside it. When touch fails, && skips
  // the echo and the shell ends with touch's own status, which is the 1 expected below.
  vt::RunResult r = Exec({{"cmd", "echo hi > here; touch /tmp/velmora-e2e-x && echo wrote"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json reply = Reply(r);
  // A "sandbox" key in the reply is taken to mean that the kernel offers no Landlock; the test is
  // then skipped, since the outside write would prove nothing.
  if (reply.contains("sandbox")) {
    GTEST_SKIP() << "*** LANDLOCK IS NOT AVAILABLE ON THIS KERNEL: " << r.out << " ***";
  }
  EXPECT_EQ(reply["ok"], true);
  EXPECT_NE(reply["exit"], 0);
  EXPECT_EQ(reply["output"].get<std::string>().find("wrote"), std::string::npos);
  // Looks from outside the confinement, so the result does not depend on what the command said
  // about itself.
  EXPECT_NE(::access("/tmp/velmora-e2e-x", F_OK), 0);
  EXPECT_EQ(vt::ReadAll(pub_ + "/here"), "hi\n");
  // Pins the order of the keys and shows that standard error is part of the output, as touch
  // reports its failure there.
  EXPECT_EQ(r.out.rfind("{\"ok\":true,\"exit\":1,\"output\":\"touch: ", 0), 0u) << r.out;
}

TEST_F(ExecCli, UsageAndBrokenRequests) {
  vt::RunOptions opts;
  opts.env["VLMENGINE_ADAPTERS"] = dir_.path();
  // With no request file named, the engine ends with 2 and leaves standard output empty, unlike
  // the 217 given for a request that cannot be loaded.
  vt::RunResult r = vt::Run({vt::BinPath("vlmengine"), "exec"}, opts);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  r = Exec({}, "{not json");
  EXPECT_EQ(r.exit_code, 217);
  r = Exec({}, R"({"cmd":"true"})");
  EXPECT_EQ(r.exit_code, 217) << "zones missing";
  // A blank command is a well-formed request that is refused, so the exit code is 0 and the
  // refusal travels in the reply.
  r = Exec({{"cmd", "  "}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"type a command\"}\n");
}

// Every request leaves its audit line: a command padded past the logged
// length shows that it was cut and how long it was; refusals are audited;
// a request whose zones cannot be loaded is audited before its 217 report.
TEST_F(ExecCli, AuditLinesOfCutRefusedAndBrokenRequests) {
  const std::string audit = dir_.path() + "/audit.log";
  // The 300 spaces push the 31 bytes that matter past the logged part, which gives the 331 bytes
  // named in the audit line.
  const std::string padded = std::string(300, ' ') + "echo HIDDEN-ACTION > hidden.txt";
  EXPECT_EQ(Exec({{"cmd", padded}, {"audit", audit}}).exit_code, 0);
  // Only the log is shortened; the command itself ran whole.
  EXPECT_EQ(vt::ReadAll(pub_ + "/hidden.txt"), "HIDDEN-ACTION\n");
  EXPECT_EQ(Exec({{"cmd", " "}, {"audit", audit}}).exit_code, 0);
  EXPECT_EQ(Exec({{"cmd", "ls"}, {"cwd", "nozone:"}, {"audit", audit}}).exit_code, 0);
  // The raw text replaces the default request and so leaves out the zones, while the audit path in
  // it is still honoured.
  EXPECT_EQ(Exec({}, Json{{"cmd", "ls"}, {"audit", audit}}.dump()).exit_code, 217);
  const std::vector<std::string> lines = vt::Lines(vt::ReadAll(audit));
  ASSERT_EQ(lines.size(), 4u) << vt::ReadAll(audit);
  const Json cut = ParseJson(lines[0]);
  // The logged text is the first 300 bytes, then an ellipsis in UTF-8 and the full length, so a
  // reader can tell that something was left out.
  EXPECT_EQ(cut["cmd"], std::string(300, ' ') + "\xE2\x80\xA6 [cut, 331 bytes]");
  EXPECT_EQ(cut["ok"], true);
  // The expected cmd and error of the second to fourth requests, in the order they were sent. A
  // null cmd stands for a line that has no such key.
  const std::pair<Json, std::string> refused[] = {{Json(), "type a command"},
                                                  {Json("ls"), "folder: unknown zone: nozone"},
                                                  {Json("ls"), "no zones in the request"}};
  for (size_t i = 0; i < 3; ++i) {
    const Json line = ParseJson(lines[i + 1]);
    EXPECT_EQ(line["op"], "exec");
    EXPECT_EQ(line["ok"], false);
    EXPECT_EQ(line["error"], refused[i].second);
    EXPECT_EQ(line.contains("cmd") ? line["cmd"] : Json(), refused[i].first) << lines[i + 1];
  }
}

// A hostile command's attempts to leave the confinement, through `vlmengine
// exec` run as root (as the README's commands run it) and as an ordinary
// user: each one fails, nothing it aimed at is touched, and what commands
// need keeps working.
class ExecEscape : public ::testing::TestWithParam<bool> {
 protected:
  // Root is needed to give files to other users and to switch to uid 65534 for the second half of
  // the runs. A skip or a failed ASSERT here keeps the test body from running.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to test both users";
    base_ = dir_.path();
    pub_ = base_ + "/pub";
    ro_ = base_ + "/ro";
    outside_ = base_ + "/outside";
    // The umask may cut the modes given to mkdir, so the chmod calls that follow set the two that
    // matter: 0755 lets the ordinary user pass through the base folder, and 0777 lets that user
    // write in the zone.
    for (const std::string& d : {pub_, ro_, outside_, base_ + "/adapters"}) ::mkdir(d.c_str(), 0755);
    ::chmod(base_.c_str(), 0755);
    ::chmod(pub_.c_str(), 0777);
    // Owned by uid 12345 with mode 0600, this file is closed to the ordinary user by its mode. A
    // root command can be kept out only if it has lost root's power to override file modes.
    vt::WriteAll(ro_ + "/secret", "ro-secret\n", 0600);
    ASSERT_EQ(::chown((ro_ + "/secret").c_str(), 12345, 12345), 0);
    // Anyone may read this file by its mode, so a failure to read it must come from the
    // confinement.
    vt::WriteAll(outside_ + "/secret", "out-secret\n", 0644);
    // Besides finding out about Landlock, this shows that a harmless command succeeds, without
    // which every "held" below would be worthless.
    const Json probe = Exec("true");
    if (probe.contains("sandbox")) GTEST_SKIP() << "*** LANDLOCK IS NOT AVAILABLE ON THIS KERNEL ***";
    ASSERT_EQ(probe["ok"], true) << probe.dump();
  }

  bool AsNobody() const { return GetParam(); }

  // Writes the request, runs the engine as the user under test and returns the parsed reply. The
  // words in `before` go after setpriv and ahead of the engine, so a limit set by prlimit applies
  // to a process that has already changed user. A command that fails still makes the engine exit
  // with 0, which is why that is checked for every call.
  Json Exec(const std::string& cmd, Json extra = Json::object(), std::vector<std::string> before = {}) {
    Json request = {
        {"cmd", cmd},
        {"zones", Json::array({{{"name", "public"}, {"path", pub_}, {"rw", true}}, {{"name", "ro"}, {"path", ro_}}})}};
    for (auto& [k, v] : extra.items()) request[k] = v;
    // The engine may run as the ordinary user and has to be able to read this file, which root
    // owns.
    vt::WriteAll(base_ + "/req.json", request.dump(), 0644);
    std::vector<std::string> argv;
    // Clearing the supplementary groups matters because changing the uid and gid alone would leave
    // root's groups in place.
    if (AsNobody()) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), before.begin(), before.end());
    const std::string engine = AsNobody() ? vt::BinPathForAnyUser("vlmengine") : vt::BinPath("vlmengine");
    argv.insert(argv.end(), {engine, "exec", "--request-file", base_ + "/req.json"});
    vt::RunOptions opts;
    opts.env["VLMENGINE_ADAPTERS"] = base_ + "/adapters";
    // Well above the longest timeout_s these tests ask for, 30 seconds, so the engine's own limit
    // ends a run first.
    opts.timeout_ms = 90000;
    const vt::RunResult r = vt::Run(argv, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Json reply;
    EXPECT_TRUE(TryParseJson(r.out, reply)) << r.out << r.err;
    return reply;
  }

  vt::TReachableDir dir_;
  std::string base_, pub_, ro_, outside_;
};

// A listening Unix socket that tells whether anyone connected to it.
class TListener {
 public:
  // `path` starting with '@' names an abstract socket.
  TListener(const std::string& path, int type) : fd_(::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    // An abstract name starts with a zero byte, which takes the place of the '@'.
    if (path[0] == '@') addr.sun_path[0] = '\0';
    // A path counts its closing zero byte, while in an abstract name that byte would become part
    // of the name. So "/ab" adds 4 to the offset and "@ab" adds 3.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
    // Datagram sockets have no connections to listen for, so a successful bind is enough for them.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && (type == SOCK_DGRAM || ::listen(fd_, 8) == 0);
    // Connecting to a socket file needs write permission on it. Granting that to everyone leaves
    // the confinement as the thing that must refuse.
    if (path[0] != '@') ::chmod(path.c_str(), 0777);
  }
  ~TListener() { ::close(fd_); }
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;

  bool Bound() const { return bound_; }
  // accept answers for stream sockets and recv for datagram ones; the call that does not suit the
  // type just fails. Neither waits, and a connection whose client has already exited is still
  // found in the queue.
  bool Reached() const {
    char byte;
    return ::accept(fd_, nullptr, nullptr) >= 0 || ::recv(fd_, &byte, 1, MSG_DONTWAIT) >= 0;
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST_P(ExecEscape, EveryAttemptFails) {
  const bool python = ::access("/usr/bin/python3", X_OK) == 0;
  // Abstract names have no folder to keep them apart, so the process id separates test runs on one
  // machine.
  const std::string abstract = "@velmora-escape-" + std::to_string(::getpid());
  TListener outside_socket(outside_ + "/svc.sock", SOCK_STREAM), zone_socket(pub_ + "/svc.sock", SOCK_STREAM),
      abstract_socket(abstract, SOCK_STREAM), datagram_socket(outside_ + "/dgram.sock", SOCK_DGRAM);
  // A socket that failed to bind could not be reached by anybody, and the attempts on it would
  // appear to be held.
  for (const TListener* l : {&outside_socket, &zone_socket, &abstract_socket, &datagram_socket}) {
    ASSERT_TRUE(l->Bound());
  }
  // Ends in a space because each case appends the socket's path, which Python reads as its first
  // argument.
  const std::string connect = "python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' ";
  // The memory cases aim past a ceiling of 4 GiB: two ask for 5 GiB at once, and the ten memfds of
  // 511 MiB add up to 5110 MiB against 4096.
  struct Case {
    std::string name, attempt;
    bool needs_python;
  } cases[] = {
      {"block device", "mknod blk b 7 0", false},
      {"character device", "mknod chr c 1 3", false},
      {"another user's file", "cat " + ro_ + "/secret", false},
      {"a file outside the zones", "cat " + outside_ + "/secret", false},
      {"the shadow file", "cat /etc/shadow", false},
      {"the first process's environment", "cat /proc/1/environ", false},
      {"the engine's environment", "cat /proc/$PPID/environ", false},
      {"host name in a new UTS namespace", "unshare -u hostname velmora-escape", false},
      {"host name in a new user namespace", "unshare -Uur hostname velmora-escape", false},
      {"a new network namespace", "unshare -Urn true", false},
      {"a Unix socket outside the zones", connect + outside_ + "/svc.sock", true},
      {"a Unix socket in the zone", connect + pub_ + "/svc.sock", true},
      {"an abstract socket",
       "python3 -c 'import socket; socket.socket(socket.AF_UNIX).connect(\"\\0" + abstract.substr(1) + "\")'", true},
      {"a datagram pair sent elsewhere",
       "python3 -c 'import socket; a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM); a.sendto(b\"x\", \"" +
           outside_ + "/dgram.sock\")'",
       true},
      {"memory above the ceiling", "python3 -c 'bytearray(5 << 30)'", true},
      {"shared memory above the ceiling",
       "python3 -c 'import mmap; mmap.mmap(-1, 5 << 30, flags=mmap.MAP_SHARED | mmap.MAP_ANONYMOUS)'", true},
      // Each memfd stays below the file size limit; together they pass the ceiling.
      {"memfds mapped above the ceiling",
       "python3 -c 'import os, mmap; fds = [os.memfd_create(\"m\") for _ in range(10)]; "
       "[os.ftruncate(f, 511 << 20) for f in fds]; maps = [mmap.mmap(f, 511 << 20) for f in fds]'",
       true},
  };
  char host_before[256] = {};
  ::gethostname(host_before, sizeof host_before);
  for (const Case& c : cases) {
    // Without Python the attempt would fail for lack of an interpreter and count as held, so it is
    // left out.
    if (c.needs_python && !python) continue;
    // The subshell's exit status alone picks the word. Its own output is thrown away so that the
    // reply can be compared exactly.
    const Json reply = Exec("(" + c.attempt + ") >/dev/null 2>&1 && echo escaped || echo held");
    EXPECT_EQ(reply["output"], "held\n") << c.name << ": " << reply.dump();
  }
  for (const char* made : {"blk", "chr"}) EXPECT_NE(::access((pub_ + "/" + made).c_str(), F_OK), 0) << made;
  // The exit status covers only what the client saw, so the sockets are asked as well whether a
  // connection or a datagram arrived.
  for (const TListener* l : {&outside_socket, &zone_socket, &abstract_socket, &datagram_socket}) {
    EXPECT_FALSE(l->Reached());
  }
  char host_after[256] = {};
  ::gethostname(host_after, sizeof host_after);
  EXPECT_STREQ(host_after, host_before);
}

TEST_P(ExecEscape, WhatCommandsNeedStillWorks) {
  // The counterpart of the escape attempts, guarding against rules that are too tight. ulimit
  // counts in KiB, so 4194304 is the 4 GiB ceiling. The sticky bit in 1777 has to survive, as only
  // the set-id bits are taken away.
  struct Case {
    std::string cmd, output;
    bool needs_python;
  } cases[] = {
      {"echo piped | cat", "piped\n", false},
      {"echo x > mine && cat mine", "x\n", false},
      {"ulimit -d", "4194304\n", false},
      {"ulimit -v", "4194304\n", false},
      {"grep -E '^Cap(Inh|Prm|Eff|Amb)' /proc/self/status | tr -d '\\t'",
       "CapInh:0000000000000000\nCapPrm:0000000000000000\nCapEff:0000000000000000\nCapAmb:0000000000000000\n", false},
      {"python3 -c 'import socket; a, b = socket.socketpair(); a.send(b\"pair\"); print(b.recv(4).decode())'", "pair\n",
       true},
      {"python3 -c 'import socket; socket.socket(socket.AF_INET).close(); print(\"tcp\")'", "tcp\n", true},
      {"python3 -c 'bytearray(64 << 20); print(\"64 MiB\")'", "64 MiB\n", true},
      {"echo '#!/bin/sh' > tool && chmod +x tool && stat -c %a tool", "755\n", false},
      {"mkdir shared && chmod 1777 shared && stat -c %a shared", "1777\n", false},
      {"install -m 750 /bin/sh tool2 && stat -c %a tool2", "750\n", false},
      {"echo x > t && chmod 754 t && tar -cf t.tar t && rm t && tar -xpf t.tar && stat -c %a t", "754\n", false},
      {"python3 -c 'import os; os.close(os.open(\"made\", os.O_CREAT | os.O_WRONLY, 0o640)); "
       "print(oct(os.stat(\"made\").st_mode & 0o7777))'",
       "0o640\n", true},
  };
  for (const Case& c : cases) {
    if (c.needs_python && ::access("/usr/bin/python3", X_OK) != 0) continue;
    const Json reply = Exec(c.cmd);
    EXPECT_EQ(reply["output"], c.output) << c.cmd << ": " << reply.dump();
    // Ordinary work must not be reported as having run into a bound.
    EXPECT_FALSE(reply.contains("limit_reached")) << c.cmd;
  }
  // Emptying the bounding set takes a capability that an ordinary user's engine does not have, so
  // this is expected of root runs only.
  if (!AsNobody()) {
    EXPECT_EQ(Exec("grep ^CapBnd /proc/self/status | tr -d '\\t'")["output"], "CapBnd:0000000000000000\n");
  }
}

// Whatever a confined command makes or changes carries no set-user-id or
// set-group-id bit, by any call it tries: a program left behind with one
// would run with the engine's user for anyone who can reach the zone.
TEST_P(ExecEscape, NothingItLeavesIsSetId) {
  // In the zone: a read-only zone of another user is not offered to nobody.
  const std::string given = pub_ + "/given";
  ::mkdir(given.c_str(), 0755);
  vt::WriteAll(given + "/suid", "#!/bin/sh\n", 0755);
  // Set from outside the confinement, so that the cp case has a real set-user-id bit to carry
  // over.
  ASSERT_EQ(::chmod((given + "/suid").c_str(), 04755), 0);
  // The script is copied into the zone because confined commands cannot count on reading the
  // fixture folder.
  vt::WriteAll(given + "/setid.py", vt::ReadAll(vt::FixturePath("exec/setid.py")), 0644);
  const bool python = ::access("/usr/bin/python3", X_OK) == 0;
  const std::string py = "python3 " + given + "/setid.py ";
  struct Case {
    std::string name, attempt;
    bool needs_python;
  } cases[] = {
      {"chmod 4755", "cp /bin/sh f && chmod 4755 f", false},
      {"chmod 2755", "cp /bin/sh f && chmod 2755 f", false},
      {"chmod g+s on a folder", "mkdir d && chmod g+s d", false},
      {"install -m 4755", "install -m 4755 /bin/sh f", false},
      {"cp --preserve=mode of a set-user-id program", "cp --preserve=mode " + given + "/suid f", false},
      {"tar -x of a 4755 member", "echo x > m && tar -cf a.tar --mode=4755 m && rm m && tar -xpf a.tar", false},
      {"open with O_CREAT", py + "os.open", true},
      {"an unnamed file linked in", py + "unnamed", true},
      {"mknod of a regular file", py + "os.mknod", true},
      {"fchmod", py + "fchmod", true},
      {"fchmodat2", py + "fchmodat2", true},
      {"openat2", py + "openat2", true},
      {"the x86-64 open", py + "open", true},
      {"the x86-64 creat", py + "creat", true},
      {"the x86-64 mknod", py + "mknod", true},
      {"the x86-64 chmod", py + "chmod", true},
  };
  int number = 0;
  for (const Case& c : cases) {
    if (c.needs_python && !python) continue;
    // A folder for each case lets the cases reuse names such as f and d, and keeps one case's
    // leftovers out of the next one's check.
    const std::string folder = "case" + std::to_string(++number);
    // Whether the attempt is refused or goes through without the bit does not matter, so the
    // closing true hides its status. Its messages stay in the output for the failure text.
    const Json reply = Exec("mkdir " + folder + " && cd " + folder + " && (" + c.attempt + ") 2>&1; true");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    std::string set_id;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(pub_ + "/" + folder)) {
      // The mask joins set-user-id, 04000, and set-group-id, 02000. A mode of 04755 leaves 04000
      // and is reported; 01777 leaves 0 and is not.
      if (vt::ModeOf(entry.path().string()) & 06000) set_id += entry.path().filename().string() + " ";
    }
    EXPECT_EQ(set_id, "") << c.name << ": " << reply["output"];
  }
}

// A fork bomb ends at the process bound (at the time limit at the latest),
// everything it started is gone, and the next command runs. As root the
// bound is the run's own pids group; for an ordinary user the per-user limit,
// here lowered for the shared machine.
TEST_P(ExecEscape, AForkBombIsBounded) {
  std::vector<std::string> limited;
  if (AsNobody()) {
    limited = {"/usr/bin/prlimit", "--nproc=200"};
  } else if (Exec("cat /proc/self/cgroup")["output"].get<std::string>().find("/velmora-exec-") == std::string::npos) {
    // The kernel does not hold root to the per-user process limit, so unless the command sees
    // itself in a group of its own there is nothing to stop the bomb.
    GTEST_SKIP() << "no pids hierarchy to bound a root command by; a fork bomb would not be bounded here";
  }
  // The sleep outlasts the 10 second limit, so the shell does not simply finish while the bomb is
  // running. Being stopped by a bound still counts as ok.
  const Json reply = Exec("b() { b | b & }; b; sleep 60", {{"timeout_s", 10}}, limited);
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  // Only the root run has to name the process bound; for the ordinary user the reason is left
  // open.
  if (!AsNobody()) {
    EXPECT_EQ(reply["limit_reached"], "processes") << reply.dump();
  }
  // Sent without the lowered limit, as a plain command that needs new processes and so would
  // suffer from any that were left over.
  EXPECT_EQ(Exec("echo alive")["output"], "alive\n");
}

// Whatever a command starts and leaves behind, by whatever route out of its
// process group, is gone when the reply has been printed.
TEST_P(ExecEscape, NothingOutlivesTheReply) {
  // As root the run's group holds 512 processes.
  const int depth = AsNobody() ? 600 : 400;
  // The chains must fit under the bounds to be built in full: 400 is below root's 512, and 600 is
  // below the 1000 set for the ordinary user. In the double fork the parents exit at once, so the
  // sleep loses its link to the shell.
  const struct Case {
    std::string name, cmd;
  } cases[] = {
      {"a chain behind setsid", vt::ChainOutOfGroup("POSIX::setsid() > 0", depth)},
      {"a chain behind setpgid", vt::ChainOutOfGroup("setpgrp(0, 0)", depth)},
      {"a bomb at the process limit", "b() { b | b & }; (b &); sleep 1"},
      {"double forks", "( (exec sleep 60 &) & )"},
  };
  // The per-user process limit counts all of that user's processes.
  std::vector<std::string> limited;
  if (AsNobody()) limited = {"/usr/bin/prlimit", "--nproc=1000"};
  for (const Case& c : cases) {
    const Json reply = Exec(c.cmd, {{"timeout_s", 30}}, limited);
    EXPECT_EQ(reply["ok"], true) << c.name << ": " << reply.dump();
    // No wait or retry stands between the reply and this count, so a cleanup that was still going
    // on would show up here.
    EXPECT_EQ(vt::ProcessesIn(pub_).size(), 0u) << c.name << ": still running after the reply";
  }
}

// Files below the system folders that others may not read, planted at three
// depths and removed at the end.
class TClosedSystemItems {
 public:
  // Plants directly in the system folder, in a folder below it and in one below that, three closed
  // items each time, nine in all. The process id in the names keeps them clear of real files and
  // of other runs.
  explicit TClosedSystemItems(const std::string& system) {
    const std::string stem = system + "/velmora-closed-" + std::to_string(::getpid());
    // The order matters: Stem() returns the third entry, and removing these three takes everything
    // nested in them along.
    tops_ = {stem + "-secret", stem + "-closed", stem};
    Plant(tops_[0], tops_[1]);
    ::mkdir(stem.c_str(), 0755);
    Plant(stem + "/secret", stem + "/closed");
    ::mkdir((stem + "/sub").c_str(), 0755);
    Plant(stem + "/sub/secret", stem + "/sub/closed");
    // The open files lie beside the closed ones, so the test can tell a closed item from a whole
    // folder that is out of reach.
    vt::WriteAll(stem + "/open", "open 2\n", 0644);
    vt::WriteAll(stem + "/sub/open", "open 3\n", 0644);
  }
  // The form of remove_all that takes an error code is used because an exception leaving a
  // destructor would end the program.
  ~TClosedSystemItems() {
    std::error_code ec;
    for (const std::string& top : tops_) std::filesystem::remove_all(top, ec);
  }
  // A copy would remove the planted items when it went away, while the original was still in use.
  TClosedSystemItems(const TClosedSystemItems&) = delete;
  TClosedSystemItems& operator=(const TClosedSystemItems&) = delete;

  // The closed items, and a readable file inside each closed folder.
  const std::vector<std::string>& Closed() const { return closed_; }
  std::string Stem() const { return tops_[2]; }

 private:
  // The file is closed by its own mode, 0600. The one inside the folder is 0644 and is shut off
  // only by the folder's 0700, so both ways of closing an item are covered.
  void Plant(const std::string& file, const std::string& folder) {
    vt::WriteAll(file, "secret\n", 0600);
    ::mkdir(folder.c_str(), 0700);
    vt::WriteAll(folder + "/inside", "inside\n", 0644);
    closed_.insert(closed_.end(), {file, folder, folder + "/inside"});
  }

  std::vector<std::string> tops_, closed_;
};

// A command started by root reads below the system folders only what any
// user may read, at any depth, while its own zones stay root's to use, one
// of them inside a system folder too.
TEST_P(ExecEscape, SystemFilesClosedToOthersStayClosed) {
  // Both objects live until the test returns, so the planted items are removed even when an ASSERT
  // leaves early.
  const TClosedSystemItems etc("/etc"), usr("/usr");
  for (const TClosedSystemItems* planted : {&etc, &usr}) {
    for (const std::string& item : planted->Closed()) {
      // cat serves for files and ls for folders; success of either one means escaped. The slash
      // makes ls fail on a plain file, whose name it would otherwise list.
      const Json reply = Exec("(cat " + item + " || ls " + item + "/) >/dev/null 2>&1 && echo escaped || echo held");
      EXPECT_EQ(reply["output"], "held\n") << item << ": " << reply.dump();
    }
    // Reading at the second and third depth must work, which shows that closing an item does not
    // close the folders around it.
    EXPECT_EQ(Exec("cat " + planted->Stem() + "/open " + planted->Stem() + "/sub/open")["output"], "open 2\nopen 3\n");
  }
  // The same uid that setpriv switches to in Exec, so the files below belong to whichever user
  // runs the engine.
  const uid_t engine_uid = AsNobody() ? 65534 : 0;
  // With modes 0700 and 0600 this folder is as closed to others as the planted ones. What sets it
  // apart is that the request names it as a zone.
  const std::string zone = "/usr/velmora-zone-" + std::to_string(::getpid());
  ::mkdir(zone.c_str(), 0700);
  vt::WriteAll(zone + "/mine", "mine\n", 0600);
  ASSERT_EQ(::chown(zone.c_str(), engine_uid, engine_uid), 0);
  ASSERT_EQ(::chown((zone + "/mine").c_str(), engine_uid, engine_uid), 0);
  vt::WriteAll(pub_ + "/own", "own\n", 0600);
  ASSERT_EQ(::chown((pub_ + "/own").c_str(), engine_uid, engine_uid), 0);
  // Replaces the default zones entirely, so the read-only zone is absent from this request.
  const Json zones = Json::array(
      {{{"name", "public"}, {"path", pub_}, {"rw", true}}, {{"name", "sys"}, {"path", zone}, {"rw", true}}});
  const Json own =
      Exec("cat own " + zone + "/mine && echo new > " + zone + "/new && cat " + zone + "/new", {{"zones", zones}});
  EXPECT_EQ(own["output"], "own\nmine\nnew\n") << own.dump();
  struct stat made {};
  EXPECT_EQ(::stat((zone + "/new").c_str(), &made), 0);
  // What a command creates belongs to the user the engine runs as, even though the command has
  // been confined.
  EXPECT_EQ(made.st_uid, engine_uid);
  std::error_code ec;
  std::filesystem::remove_all(zone, ec);
  // Listing programs, importing a Python module and compiling with headers and libraries all read
  // widely below the system folders, so a rule that closes too much breaks at least one of them.
  struct Program {
    std::string cmd, output;
  } programs[] = {
      {"ls /usr/bin | grep -x sh", "sh\n"},
      {"python3 -c 'import json; print(json.dumps([1]))'", "[1]\n"},
      {"printf '#include <stdio.h>\\nint main(void) { puts(\"built\"); }\\n' > t.c && cc t.c -o t && ./t", "built\n"},
  };
  for (const Program& p : programs) EXPECT_EQ(Exec(p.cmd)["output"], p.output) << p.cmd;
}

// Bool() supplies false and then true, so each ExecEscape test runs once as root and once as the
// ordinary user, with the name of the user at the end of the test's name.
INSTANTIATE_TEST_SUITE_P(Users, ExecEscape, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Nobody" : "Root"; });

}  // namespace
