/*
 * Starts and stops the FastCGI peers that tests talk to: real PHP processes, and a scripted
 * responder that reads and writes raw records. A PHP backend goes from a picked port to a command
 * line, a child process and a wait for its listeners, and StopBackend takes it down by process
 * group. The responder runs a background thread that accepts one connection, hands it to the
 * handler, closes it and counts it. A stop pipe shared by that thread and the connection object
 * ends their waits. FcgiRecordBytes builds the records sent, while ReadRecord and ReadUntilClosed
 * take received ones apart.
 */
#include "support/php_fpm.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "common/clock.hpp"

extern char** environ;

namespace vt {

namespace {

std::string FirstMatch(const std::string& pattern) {
  glob_t g{};
  std::string found;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) found = g.gl_pathv[0];
  ::globfree(&g);
  return found;
}

// A loopback port that is not a listener of another test right now.
int PickPort() {
  for (int i = 0; i < 20; ++i) {
    const int port = FreePort();
    if (port > 0 && !CanConnect("127.0.0.1:" + std::to_string(port))) return port;
  }
  // 0 means that no port was found in 20 tries; the PhpBackend constructor then gives up.
  return 0;
}

// The inode of the loopback listener on `port`, from /proc/net/tcp; 0 if none.
unsigned long ListenerInode(int port) {
  std::istringstream lines(ReadAll("/proc/net/tcp"));
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    cols >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is LISTEN. Accepted connections have the same local address as their listener, so
    // the address alone could give the inode of the wrong socket.
    if (local == want && state == "0A") return inode;
  }
  return 0;
}

// The process holds the listener on `port`: another test's listener that
// took the port first (our backend then failed to bind it) does not count.
bool HoldsListener(pid_t pid, int port) {
  const unsigned long inode = ListenerInode(port);
  if (inode == 0) return false;
  // A socket's link in /proc/PID/fd reads like "socket:[12345]", which ties the table's inode to
  // this process. Only the descriptors of `pid` itself are searched, not those of its children.
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    // A descriptor closed since the folder was listed gives an empty path here, which matches
    // nothing.
    if (std::filesystem::read_symlink(entry.path(), link_ec).string() == want) return true;
  }
  return false;
}

// Zombies count as gone: their reaper may be slow.
bool GroupHasLiveMember(pid_t group) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadAll(entry.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces and parentheses, so fields
    // are counted from the last one: "12 (a) b) S 1 12" gives state S, parent 1 and group 12.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z" && state != "X") return true;
  }
  return false;
}

// Turns {"memory_limit", "64M"} in `ini` into "php_admin_value[memory_limit] = 64M", which a
// script cannot change with ini_set, and writes `pool` entries as plain pool directives.
std::string PoolLines(const PhpOptions& opts) {
  std::string out;
  for (const auto& [k, v] : opts.ini) out += "php_admin_value[" + k + "] = " + v + "\n";
  for (const auto& [k, v] : opts.pool) out += k + " = " + v + "\n";
  return out;
}

}  // namespace

void StopBackend(std::optional<Background>& child) {
  if (!child || child->Pid() <= 0) {
    child.reset();
    return;
  }
  // The child's pid doubles as its group id. It is copied first because the wait below needs it
  // after the child itself has been stopped.
  const pid_t group = child->Pid();
  child->StopGroup(5000);
  // Workers that outlive their master keep the listeners open until they die.
  WaitFor([&] { return !GroupHasLiveMember(group); }, 2000);
  child.reset();
}

// Success means that the kernel queued the connection on a listener, not that a worker has
// accepted it. No bytes are sent, and the socket closes on return.
bool CanConnect(const std::string& fastcgi_addr) {
  const bool is_unix = fastcgi_addr.rfind("unix:", 0) == 0;
  UniqueFd fd(::socket(is_unix ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  if (is_unix) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    const std::string path = fastcgi_addr.substr(5);
    // A path that fills sun_path would leave no room for the closing zero byte, which comes from
    // the zeroed struct and not from the copy.
    if (path.size() >= sizeof un.sun_path) return false;
    std::memcpy(un.sun_path, path.data(), path.size());
    return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&un), sizeof un) == 0;
  }
  const size_t colon = fastcgi_addr.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(std::atoi(fastcgi_addr.c_str() + colon + 1)));
  // Only a numeric IPv4 address passes; "localhost:9000" gives false, as no name is looked up.
  if (::inet_pton(AF_INET, fastcgi_addr.substr(0, colon).c_str(), &in.sin_addr) != 1) return false;
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
}

// Failures do not throw: they leave ready_ false, so callers must check Ready() before they use an
// address.
PhpBackend::PhpBackend(PhpProgram program, const PhpOptions& opts) : program_(program) {
  ::mkdir(dir_.File("sessions").c_str(), 0700);
  const bool fpm = program_ == PhpProgram::kFpm;
  // A port picked free can be taken by a parallel test before the backend
  // binds it: the backend then ends, and another port is tried.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    // Attempts share one folder, so the backend of a failed attempt has to be gone before its
    // socket file is removed and the next one starts.
    if (child_) StopBackend(child_);
    ::unlink(dir_.File("php.sock").c_str());
    port_ = PickPort();
    if (port_ == 0) return;
    const std::vector<std::string> argv = fpm ? FpmArgv(opts) : CgiArgv(opts);
    if (argv.empty()) return;
    BackgroundOptions background{.end_with_parent = true};
    // php-cgi takes its worker count from the environment; php-fpm gets the same number through
    // pm.max_children in its configuration.
    if (!fpm) background.env = {{"PHP_FCGI_CHILDREN", std::to_string(opts.children)}};
    child_.emplace(argv, dir_.File("stdout.log"), background);
    if (child_->Pid() <= 0) return;
    const pid_t pid = child_->Pid();
    WaitFor(
        [&] {
          // The TCP check asks who owns the listener, since a plain connect would also succeed
          // against another test's backend. The Unix socket is in this backend's own folder, so a
          // connect is enough there.
          ready_ = (!fpm || CanConnect(UnixAddress())) && HoldsListener(pid, port_);
          // A child that has ended stops the wait early, so a lost port costs little of the 15
          // seconds before the next attempt.
          return ready_ || !child_->Running();
        },
        15000);
  }
}

// Needs port_ to be set already, because the port is written into the configuration. An empty
// result means that no php-fpm binary was found.
std::vector<std::string> PhpBackend::FpmArgv(const PhpOptions& opts) const {
  const std::string binary = FirstMatch("/usr/sbin/php-fpm*");
  if (binary.empty()) return {};
  const bool root = ::geteuid() == 0;
  // The same text goes into both pool sections, so each pool gets the full worker count: 4
  // children make 8 workers.
  std::ostringstream pool;
  if (root) pool << "user = root\ngroup = root\n";
  pool << "pm = static\npm.max_children = " << opts.children << "\n"
       << "catch_workers_output = yes\n"
       << "php_admin_value[output_buffering] = 0\n"
       << "php_admin_value[session.save_path] = " << dir_.File("sessions") << "\n"
       << "slowlog = " << dir_.File("slow.log") << "\n"
       << PoolLines(opts);
  std::ostringstream conf;
  conf << "[global]\npid = " << dir_.File("fpm.pid") << "\nerror_log = " << dir_.File("fpm.log") << "\ndaemonize = no\n"
       << "[unix]\nlisten = " << dir_.File("php.sock") << "\nlisten.mode = 0666\n"
       << pool.str() << "[tcp]\nlisten = 127.0.0.1:" << port_ << "\n"
       << pool.str();
  const std::string conf_path = dir_.Write("fpm.conf", conf.str());
  // -n leaves out php.ini, and -F keeps the master in the foreground, so the child's pid is the
  // master's, as HoldsListener and StopBackend expect.
  std::vector<std::string> argv{binary, "-n", "-F", "-y", conf_path};
  // php-fpm refuses to run pools as root unless -R is given, so this goes together with the user
  // and group lines above.
  if (root) argv.push_back("-R");
  return argv;
}

// Only `ini` is used here: `pool` holds php-fpm directives, and the constructor passes `children`
// on. port_ must be set before the call.
std::vector<std::string> PhpBackend::CgiArgv(const PhpOptions& opts) const {
  std::vector<std::string> argv{"/usr/bin/php-cgi",   "-n", "-d",
                                "output_buffering=0", "-d", "session.save_path=" + dir_.File("sessions")};
  for (const auto& [k, v] : opts.ini) {
    argv.push_back("-d");
    argv.push_back(k + "=" + v);
  }
  argv.push_back("-b");
  argv.push_back(TcpAddress());
  return argv;
}

std::string PhpBackend::Log() const {
  return ReadAll(dir_.File("fpm.log")) + ReadAll(dir_.File("stdout.log")) + ReadAll(dir_.File("slow.log"));
}

std::unique_ptr<PhpBackend> PhpBackendTest::fpm_;
std::unique_ptr<PhpBackend> PhpBackendTest::cgi_;

// The pointers are static and outlive each test object; resetting them stops the processes here
// rather than at program exit.
void PhpBackendTest::TearDownTestSuite() {
  fpm_.reset();
  cgi_.reset();
}

// Each backend starts with the first test that names it: a test run on its
// own (as ctest runs them) starts only the one it needs.
void PhpBackendTest::SetUp() {
  const bool cgi = GetParam() == "php-cgi-tcp";
  std::unique_ptr<PhpBackend>& backend = cgi ? cgi_ : fpm_;
  // A backend that failed to get ready is kept, so later tests that name it fail at once instead
  // of going through the start attempts again.
  if (!backend) {
    const PhpOptions opts{.children = 4, .ini = {{"enable_post_data_reading", "0"}}, .pool = {}};
    backend = std::make_unique<PhpBackend>(cgi ? PhpProgram::kCgi : PhpProgram::kFpm, opts);
  }
  ASSERT_TRUE(Named().Ready()) << Named().Log();
}

// Dereferences without a check, so it may be called only after SetUp has created the backend that
// the parameter names.
const PhpBackend& PhpBackendTest::Named() const { return GetParam() == "php-cgi-tcp" ? *cgi_ : *fpm_; }

std::string PhpBackendTest::ParamName(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  // GoogleTest accepts only letters, digits and underscores in parameter names.
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

std::string PhpBackendTest::BackendAddress() const {
  return GetParam() == "php-fpm-unix" ? fpm_->UnixAddress() : Named().TcpAddress();
}

// The header is eight bytes: version, type, id, content length, padding length and a reserved
// byte, with two-byte numbers high byte first, so 300 bytes of content give 1 and 44. Content must
// not exceed 65535 bytes, because the length field keeps only the low 16 bits.
std::string FcgiRecordBytes(uint8_t type, std::string_view content, uint8_t padding, uint16_t request_id) {
  std::string rec;
  rec += static_cast<char>(1);
  rec += static_cast<char>(type);
  rec += static_cast<char>(request_id >> 8);
  rec += static_cast<char>(request_id & 0xFF);
  rec += static_cast<char>((content.size() >> 8) & 0xFF);
  rec += static_cast<char>(content.size() & 0xFF);
  rec += static_cast<char>(padding);
  rec += '\0';
  rec += content;
  rec.append(padding, '\x5a');
  return rec;
}

namespace {

// One name or value length; false when the bytes run out.
bool PairLength(std::string_view data, size_t& pos, size_t& len) {
  // char may be signed; without the cast, bytes from 0x80 up could be negative and pass for short
  // lengths.
  const auto b = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  if (pos >= data.size()) return false;
  if (b(pos) < 128) {
    len = b(pos++);
    return true;
  }
  if (pos + 4 > data.size()) return false;
  // A set top bit marks a four-byte length and is masked off: 80 00 01 2C gives 300.
  len = (static_cast<size_t>(b(pos) & 0x7F) << 24) | (static_cast<size_t>(b(pos + 1)) << 16) |
        (static_cast<size_t>(b(pos + 2)) << 8) | b(pos + 3);
  pos += 4;
  return true;
}

bool DecodePairs(std::string_view data, std::map<std::string, std::string>& out) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nlen = 0, vlen = 0;
    // Both lengths come before the name and the value: 01 02 'A' 'b' 'c' is A = "bc". Their sum is
    // checked before substr, which would otherwise quietly shorten a cut-off value.
    if (!PairLength(data, pos, nlen) || !PairLength(data, pos, vlen) || pos + nlen + vlen > data.size()) {
      return false;
    }
    // A repeated name keeps its last value.
    out[std::string(data.substr(pos, nlen))] = std::string(data.substr(pos + nlen, vlen));
    pos += nlen + vlen;
  }
  return true;
}

}  // namespace

bool FakeFcgiConn::WaitReady(short events, int timeout_ms) {
  pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    // The stop pipe wins over a ready connection. Its byte is never read, so once the server is
    // stopping, later waits fail too.
    if (r <= 0 || p[1].revents) return false;
    // Hang-ups and errors count as ready as well; the recv or send that follows then reports them.
    return p[0].revents != 0;
  }
}

bool FakeFcgiConn::ReadExact(char* buf, size_t count) {
  size_t got = 0;
  while (got < count) {
    if (!WaitReady(POLLIN, -1)) return false;
    const ssize_t n = ::recv(fd_, buf + got, count - got, 0);
    if (n == 0) return false;
    if (n < 0) {
      // The accepted socket is non-blocking, so a wake-up without data goes back to poll.
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

bool FakeFcgiConn::ReadRecord(FcgiRecordIn& rec) {
  unsigned char h[8];
  if (!ReadExact(reinterpret_cast<char*>(h), 8)) return false;
  rec.type = h[1];
  rec.request_id = static_cast<uint16_t>((h[2] << 8) | h[3]);
  const size_t len = (static_cast<size_t>(h[4]) << 8) | h[5];
  // Padding is read along with the content and then cut off, or the next header would start in the
  // middle of it: length 300 with padding 4 reads 304 bytes and keeps 300.
  std::string rest(len + h[6], '\0');
  if (!rest.empty() && !ReadExact(rest.data(), rest.size())) return false;
  rec.content = rest.substr(0, len);
  return true;
}

bool FakeFcgiConn::ReadParams(std::map<std::string, std::string>* params, std::vector<FcgiRecordIn>* records) {
  std::string pairs;
  FcgiRecordIn rec;
  if (!ReadRecord(rec) || rec.type != 1) return false;
  if (records) records->push_back(rec);
  for (;;) {
    if (!ReadRecord(rec) || rec.type != 4) return false;
    if (records) records->push_back(rec);
    if (rec.content.empty()) break;
    // A name or value may be split across PARAMS records, so the content is joined before it is
    // decoded.
    pairs += rec.content;
  }
  // Decoding into a local map leaves the caller's map untouched when the pairs are malformed.
  std::map<std::string, std::string> decoded;
  if (!DecodePairs(pairs, decoded)) return false;
  if (params) *params = std::move(decoded);
  return true;
}

bool FakeFcgiConn::ReadStdin(std::string* body, std::vector<size_t>* sizes) {
  FcgiRecordIn rec;
  for (;;) {
    if (!ReadRecord(rec) || rec.type != 5) return false;
    if (rec.content.empty()) return true;
    if (sizes) sizes->push_back(rec.content.size());
    // Appends, so text already in `body` stays in front.
    if (body) *body += rec.content;
  }
}

bool FakeFcgiConn::Send(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (!WaitReady(POLLOUT, -1)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool FakeFcgiConn::SendRecord(uint8_t type, std::string_view content, uint8_t padding) {
  return Send(FcgiRecordBytes(type, content, padding));
}

bool FakeFcgiConn::Stdout(std::string_view text) {
  // 70000 bytes go out as records of 65535 and 4465. Empty text sends nothing, since an empty
  // STDOUT record would mean the end of the stream.
  for (size_t off = 0; off < text.size(); off += 65535) {
    if (!SendRecord(6, text.substr(off, 65535))) return false;
  }
  return true;
}

bool FakeFcgiConn::Stderr(std::string_view text) { return SendRecord(7, text); }

// The length is given because a string_view made from the literal alone would stop at its first
// zero byte. The zeros report exit status 0 and a completed request; the connection stays open
// until the handler returns.
bool FakeFcgiConn::End() { return SendRecord(3, std::string_view("\0\0\0\0\0\0\0\0", 8)); }

bool FakeFcgiConn::ReadUntilClosed(std::vector<FcgiRecordIn>* records, int timeout_ms) {
  std::string raw;
  const int64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    const int left = static_cast<int>(deadline - MonotonicMs());
    if (left <= 0 || !WaitReady(POLLIN, left)) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A connection error such as a reset counts as closed too, and what arrived before it is still
    // parsed.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) raw.append(buf, static_cast<size_t>(n));
  }
  size_t pos = 0;
  while (pos + 8 <= raw.size()) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(raw[pos + i]); };
    const size_t len = (static_cast<size_t>(b(4)) << 8) | b(5);
    const size_t total = 8 + len + b(6);
    if (pos + total > raw.size()) return false;
    if (records) records->push_back({b(1), static_cast<uint16_t>((b(2) << 8) | b(3)), raw.substr(pos + 8, len)});
    pos += total;
  }
  // One to seven bytes left over are a cut-off header, so the result is false.
  return pos == raw.size();
}

bool FakeFcgiConn::Hold(int ms) {
  // POLLIN is not asked for on the connection, so unread data does not end the wait.
  pollfd p[2] = {{fd_, POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
  const int64_t deadline = MonotonicMs() + ms;
  for (;;) {
    const int left = static_cast<int>(deadline - MonotonicMs());
    if (left <= 0) return false;
    const int r = ::poll(p, 2, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

FakeFcgi::FakeFcgi(Handler handler, bool tcp) : handler_(std::move(handler)) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) return;
  stop_rd_.Reset(pipefd[0]);
  stop_wr_.Reset(pipefd[1]);
  listen_.Reset(::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_.Valid()) return;
  if (tcp) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    if (::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return;
    ::getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&in), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
  } else {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    const std::string path = dir_.File("fake.sock");
    std::memcpy(un.sun_path, path.data(), std::min(path.size(), sizeof un.sun_path - 1));
    if (::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) return;
    address_ = "unix:" + path;
  }
  if (::listen(listen_.Get(), 16) != 0) return;
  // Starts last, when the listener, the pipe and the address are set, so the thread sees them
  // complete and clients can connect once the constructor returns.
  thread_ = std::thread([this] { Serve(); });
}

FakeFcgi::~FakeFcgi() {
  if (stop_wr_.Valid()) {
    const ssize_t n = ::write(stop_wr_.Get(), "x", 1);
    (void)n;
  }
  // A handler blocked in a connection call is woken by the stop byte; one that blocks elsewhere
  // holds up this join.
  if (thread_.joinable()) thread_.join();
}

void FakeFcgi::Serve() {
  for (;;) {
    pollfd p[2] = {{listen_.Get(), POLLIN, 0}, {stop_rd_.Get(), POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || p[1].revents) return;
    UniqueFd conn(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.Valid()) continue;
    FakeFcgiConn c(conn.Get(), stop_rd_.Get());
    handler_(c);
    conn.Reset();
    // Counted after the close, so when WaitHandled succeeds the connections it counted are already
    // closed on this side.
    ++handled_;
  }
}

bool FakeFcgi::WaitHandled(int count, int timeout_ms) const {
  // The count runs from the start of the server, not from the previous call.
  return WaitFor([&] { return handled_.load() >= count; }, timeout_ms);
}

}  // namespace vt
