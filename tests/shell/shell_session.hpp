// velmora_shell on a GUI bench with a loopback stand-in for the web server:
// pages are registered by path, every POST to /report is kept as one JSON
// value, and stand-ins for xdg-open (logging its arguments) and a web browser
// come first on PATH. Test-only settings: no compositing, the X11 backend,
// and no leak check once WebKit is loaded.
#pragma once

#include "support/gui_bench.hpp"
#include "support/http_stub.hpp"
#include "support/other_user.hpp"
#include "support/test_support.hpp"

#include "common/json_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The deadline for what a shell must do (load a page, answer, end), the
// bench's minute: a sanitized shell beside a CPU hog on two cores, with the
// other tree's tests running too, took over 20 s for its first page.
constexpr int kShellWaitMs = 60000;

class ShellSession {
 public:
  ShellSession() : stub_([this](const vt::HttpStubRequest& r) { return Answer(r); }) {
    ::mkdir(Standin("").c_str(), 0755);
    ::mkdir(Standin("bin").c_str(), 0755);
    // Copies, not links into the source tree: a shell of another user runs them too.
    for (const char* name : {"xdg-open", "firefox"})
      std::filesystem::copy_file(vt::FixturePath(std::string("shell/") + name), Standin(std::string("bin/") + name));
    helpers_ = vt::ReadAll(vt::FixturePath("shell/page.js"));
  }

  vt::GuiBench& Bench() { return bench_; }
  vt::HttpStub& Stub() { return stub_; }
  std::string Url(const std::string& path = "/") const { return stub_.Url(path); }
  std::string Standin(const std::string& rel) const { return bench_.Dir().File("standin/" + rel); }

  // A page at `path`: the body, with the helpers of page.js loaded first.
  void Page(const std::string& path, const std::string& body, const std::string& title = "t") {
    std::lock_guard<std::mutex> hold(lock_);
    pages_[path] = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + "</title><script>" +
                   helpers_ + "</script></head><body>" + body + "</body></html>";
  }
  // Extra response header lines (each ended by CR LF) for the page at `path`.
  void Headers(const std::string& path, const std::string& lines) {
    std::lock_guard<std::mutex> hold(lock_);
    headers_[path] = lines;
  }
  // Answers with this status (no page) until cleared.
  void Status(const std::string& path, int status) {
    std::lock_guard<std::mutex> hold(lock_);
    statuses_[path] = status;
  }

  // The page at `path` is answered only once `ready` holds (or after a minute).
  void Hold(const std::string& path, std::function<bool()> ready) {
    std::lock_guard<std::mutex> hold(lock_);
    holds_[path] = std::move(ready);
  }
  // Answers with a redirect to `location`.
  void Redirect(const std::string& path, const std::string& location) {
    std::lock_guard<std::mutex> hold(lock_);
    redirects_[path] = location;
  }

  void ClearStatus(const std::string& path) {
    std::lock_guard<std::mutex> hold(lock_);
    statuses_.erase(path);
  }

  std::vector<Json> Reports() {
    std::lock_guard<std::mutex> hold(lock_);
    return reports_;
  }
  std::vector<Json> Replies() {
    std::map<int64_t, Json> ordered;  // the page numbers its replies; reports may overtake each other
    for (const Json& r : Reports())
      if (r.is_object() && r.contains("reply") && r.contains("n")) ordered[r["n"].get<int64_t>()] = r["reply"];
    std::vector<Json> out;
    for (auto& [n, reply] : ordered) out.push_back(reply);
    return out;
  }
  bool WaitReports(size_t count, int timeout_ms = kShellWaitMs) {
    return vt::WaitFor([&] { return Reports().size() >= count; }, timeout_ms);
  }
  bool WaitReplies(size_t count, int timeout_ms = kShellWaitMs) {
    return vt::WaitFor([&] { return Replies().size() >= count; }, timeout_ms);
  }
  size_t Gets(const std::string& target) {
    size_t n = 0;
    for (const auto& r : stub_.Requests())
      if (r.method == "GET" && r.target == target) ++n;
    return n;
  }
  std::vector<std::string> Opened() { return vt::Lines(vt::ReadAll(Standin("xdg-open.log"))); }

  std::unique_ptr<vt::GuiApp> Start(const std::vector<std::string>& args, vt::GuiAppOptions opts = {}) {
    return StartUnder({}, args, std::move(opts));
  }
  // The shell as the last argument of `wrapper` (setpriv, ...), from a copy
  // the wrapper's user can reach.
  std::unique_ptr<vt::GuiApp> StartUnder(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                                         vt::GuiAppOptions opts = {}) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(wrapper.empty() ? vt::BinPath("velmora_shell") : vt::BinPathForAnyUser("velmora_shell"));
    argv.insert(argv.end(), args.begin(), args.end());
    opts.env.emplace("PATH", Standin("bin") + ":/usr/bin:/bin");
    opts.env.emplace("STANDIN_DIR", Standin(""));
    opts.env.emplace("XDG_DATA_HOME", bench_.Dir().File("data"));
    opts.env.emplace("VELMORA_HOME", bench_.Dir().File("state"));  // no web app secret: no sign-in token
    opts.env.emplace("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    opts.env.emplace("GDK_BACKEND", "x11");
    opts.env.emplace("VELMORA_SHELL_THEME", "light");
    const char* asan = std::getenv("ASAN_OPTIONS");
    opts.env.emplace("ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");
    return bench_.Start(argv, opts);
  }

  // The window of the program with this title (a sanitized shell beside a
  // CPU hog on two cores can take half a minute to map one), and a click in
  // its middle.
  std::string Window(vt::GuiApp& app, const std::string& title = "AI Velmora") {
    return bench_.FindWindow(title, app.Pid());
  }
  bool ClickMiddle(const std::string& window) {
    const auto g = bench_.Geometry(window);
    return g && bench_.ClickAt(g->x + g->width / 2, g->y + g->height / 2);
  }

  // Waits until the program's standard error holds the text.
  static bool WaitLog(vt::GuiApp& app, const std::string& text, int timeout_ms = kShellWaitMs) {
    return vt::WaitFor([&] { return app.Err().find(text) != std::string::npos; }, timeout_ms);
  }

 private:
  vt::HttpStubReply Answer(const vt::HttpStubRequest& r) {
    std::lock_guard<std::mutex> hold(lock_);
    if (r.method == "POST" && r.target == "/report") {
      Json value;
      reports_.push_back(TryParseJson(r.body, value) ? value : Json(r.body));
      return vt::HttpStubReply::Status(204);
    }
    const auto status = statuses_.find(r.target);
    if (status != statuses_.end()) return vt::HttpStubReply::Status(status->second, "busy");
    const auto redirect = redirects_.find(r.target);
    if (redirect != redirects_.end())
      return vt::HttpStubReply::Status(302, "", "Location: " + redirect->second + "\r\n");
    const auto page = pages_.find(r.target);
    if (page == pages_.end()) return vt::HttpStubReply::Status(404, "none");
    const auto extra = headers_.find(r.target);
    const std::string head =
        "Content-Type: text/html; charset=utf-8\r\n" + (extra == headers_.end() ? "" : extra->second);
    const auto held = holds_.find(r.target);
    if (held == holds_.end()) return vt::HttpStubReply::Status(200, page->second, head);
    const vt::HttpStubReply full = vt::HttpStubReply::Status(200, page->second, head);
    std::string whole;
    for (const auto& step : full.Steps()) whole += step.bytes;
    vt::HttpStubReply reply = vt::HttpStubReply::Raw("");
    reply.WaitUntil(held->second, 60000).Send(whole);
    return reply;
  }

  vt::GuiBench bench_;
  std::mutex lock_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, int> statuses_;
  std::map<std::string, std::function<bool()>> holds_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, std::string> headers_;
  std::vector<Json> reports_;
  std::string helpers_;
  vt::HttpStub stub_;
};

// The name has an owner on the bench's session bus.
inline bool WaitBusName(ShellSession& session, const std::string& name) {
  return vt::WaitFor(
      [&] {
        return session.Bench()
                   .Tool({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                         2000)
                   .out.find("boolean true") != std::string::npos;
      },
      15000);
}

// A real keyring service on the bench's bus, unlocked.
inline std::unique_ptr<vt::GuiApp> StartKeyring(ShellSession& session) {
  vt::GuiAppOptions opts;
  opts.input = vt::GuiApp::TInput::kPipe;
  auto daemon = session.Bench().Start(
      {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, opts);
  daemon->WriteInput("bench-pw");
  daemon->CloseInput();
  EXPECT_TRUE(WaitBusName(session, "org.freedesktop.secrets")) << daemon->Err();
  return daemon;
}

// A site of another origin: a plain file server on the second loopback
// address (127.0.0.2), serving the pages written with Page and logging every
// request it gets; its pages count what they did by fetching /beacon?...
class ForeignSite {
 public:
  explicit ForeignSite(vt::GuiBench& bench) : dir_(bench.Dir().File("foreign")) {
    ::mkdir(dir_.c_str(), 0755);
    server_ =
        bench.Start({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.2", "--directory", dir_});
    vt::WaitFor([&] { return Port() > 0 || !server_->Running(); }, kShellWaitMs);
  }
  // 0 until the server listens.
  int Port() const {
    const std::string out = server_->Out();
    const size_t at = out.find(" port ");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 6);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.2:" + std::to_string(Port()) + path; }
  void Page(const std::string& name, const std::string& body) const {
    vt::WriteAll(dir_ + "/" + name, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>f</title></head><body>" +
                                        body + "</body></html>");
  }
  // Requests whose target starts with `prefix`.
  size_t Hits(const std::string& prefix) const {
    const std::string log = server_->Err();
    const std::string needle = "\"GET " + prefix;
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string dir_;
  std::unique_ptr<vt::GuiApp> server_;
};
