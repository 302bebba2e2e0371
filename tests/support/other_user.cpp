#include "support/other_user.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/test_support.hpp"

namespace vt {

namespace fs = std::filesystem;

namespace {

// Read for all; search and run for all where the owner may.
void OpenToAll(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  mode_t mode = (st.st_mode & 07777) | S_IRGRP | S_IROTH;
  if (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) != 0) mode |= S_IXGRP | S_IXOTH;
  ::chmod(p.c_str(), mode);
}

void OpenTreeToAll(const fs::path& top) {
  OpenToAll(top);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(top, ec))) return;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(top, ec)) OpenToAll(e.path());
}

// Makes `dir` and the folders up to `top`, each searchable by all.
void MakeReachableDirs(const std::string& top, const fs::path& dir) {
  fs::create_directories(dir);
  for (fs::path up = dir; up.string().size() > top.size(); up = up.parent_path()) OpenToAll(up);
}

// What a clone's build/release/bin holds: the programs, not the tests.
constexpr const char* kPrograms[] = {"vlmengine", "vlmserver", "vlmsupervisor", "vldialog", "velmora_shell"};

}  // namespace

TReachableDir::TReachableDir() : owner_(::getpid()) {
  std::string tmpl = "/tmp/velmora-reach-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp in /tmp failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

TReachableDir::~TReachableDir() {
  // A forked child that leaves through exit() must not take the folder along.
  if (::getpid() != owner_) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TReachableDir::Copy(const std::string& source, const std::string& rel) const {
  const fs::path to = File(rel.empty() ? fs::path(source).filename().string() : rel);
  MakeReachableDirs(path_, to.parent_path());
  fs::copy(source, to,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
  OpenTreeToAll(to);
  return to.string();
}

std::string TReachableDir::Write(const std::string& rel, const std::string& content, int mode) const {
  const fs::path to = File(rel);
  MakeReachableDirs(path_, to.parent_path());
  WriteAll(to.string(), content, mode);
  OpenToAll(to);
  return to.string();
}

std::string TReachableDir::CopyClone(const std::string& rel) const {
  for (const char* part : {"scripts", "bench"}) Copy(SourcePath(part), rel + "/" + part);
  const std::string tree = rel + "/build/release/";
  for (const char* part : {"config", "examples", "adapters"}) Copy(BinPath(std::string("../") + part), tree + part);
  MakeReachableDirs(path_, File(tree + "bin"));
  std::error_code ec;
  for (const char* name : kPrograms) {
    if (!fs::exists(BinPath(name))) continue;
    // Links to the process's one copy: a sanitizer tree's programs are large.
    fs::create_hard_link(BinPathForAnyUser(name), File(tree + "bin/" + name), ec);
    if (ec) Copy(BinPath(name), tree + "bin/" + name);
  }
  for (const fs::directory_entry& e : fs::directory_iterator(File(tree + "adapters"), ec)) {
    if (e.is_regular_file()) ReplaceAllIn(e.path(), SourcePath("examples/"), File(tree + "examples/"));
  }
  return File(rel);
}

void TReachableDir::GiveTo(uid_t uid, gid_t gid) const {
  std::error_code ec;
  [[maybe_unused]] const int top = ::lchown(path_.c_str(), uid, gid);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(path_, ec)) {
    [[maybe_unused]] const int rc = ::lchown(e.path().c_str(), uid, gid);
  }
}

std::string BinPathForAnyUser(const std::string& name) {
  static std::mutex lock;
  static TReachableDir* bins = new TReachableDir();  // its folder goes at exit, below
  static std::map<std::string, std::string> copies;
  static const int registered = std::atexit([] { delete bins; });
  (void)registered;
  const std::lock_guard<std::mutex> hold(lock);
  auto it = copies.find(name);
  if (it == copies.end()) it = copies.emplace(name, bins->Copy(BinPath(name), "bin/" + name)).first;
  return it->second;
}

}  // namespace vt
