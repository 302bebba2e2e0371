// Integrity guards: each TGuardRunner checks the files that a manifest lists
// below its root against their SHA-256 digests, reports every missing or
// changed state once in its own log, optionally puts back a kept copy, and
// writes a one-line flag file naming the latest violation. TGuards holds the
// runners of a configuration and keeps an unchanged guard's runner (with its
// counters) across reloads.
//
// Driven from the supervisor's single thread: Tick every pass with the
// monotonic clock, Check directly for the control socket. Restores write only
// beneath the guard's root: every folder on the way is opened without
// following symbolic links, so a link inside the root cannot redirect a write.
//
// TGuardsPart plugs a TGuards into a TSupervisor; SupGuards finds it again for
// the control operation guard_check.
#pragma once

#include "common/json_io.hpp"
#include "sup_config.hpp"
#include "sup_core.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// "size:mtime_s:inode:mtime_ns" of the file (links followed); empty when its
// status cannot be read.
std::string FileStamp(const std::string& path);

enum TCopyResult { crOk, crNoSource, crOutsideRoot, crWriteFailed };

// Copies `source` to `rel` beneath the folder `root`, creating missing
// folders, atomically (temporary file and rename in the target's folder), with
// the source's permission bits masked to 0777. crOutsideRoot when a folder on
// the way is a symbolic link or no folder, or `rel` is not a plain relative
// path.
TCopyResult CopyFileAtomic(const std::string& source, const std::string& root, const std::string& rel,
                           std::string& error);

// Digest of `rel` beneath `root`, read without following symbolic links on
// the way; false when it cannot be opened so.
bool DigestBeneath(const std::string& root, const std::string& rel, std::string& digest, std::string* stamp = nullptr);

class TGuardRunner {
 public:
  // Called with the text of errors the guard cannot keep to its own log (a
  // flag file that cannot be written).
  using TErrorFn = std::function<void(const std::string&)>;

  explicit TGuardRunner(TGuardDef def, TErrorFn on_error = {});

  // Checks when enabled and `now` (monotonic ms) is at or past NextCheck;
  // true when a check ran. A new runner checks on its first tick.
  bool Tick(uint64_t now);
  // Number of files in violation found by this check.
  int Check();
  void LoadManifest();

  Json StatusJson() const;
  // The root joined with a manifest path.
  std::string FullPath(const std::string& rel) const;

  TGuardDef Def;
  std::string ManifestStamp;
  std::map<std::string, std::string> Expected;  // rel -> lower-case digest
  std::map<std::string, std::string> Known;     // rel -> stamp last verified
  std::map<std::string, std::string> Reported;  // rel -> key of the reported state
  uint64_t NextCheck = 0;
  bool MissingLogged = false;
  int32_t Checks = 0;
  int32_t Files = 0;
  int32_t Violations = 0;
  int32_t Restored = 0;
  int64_t LastCheck = 0;
  std::string LastViolation;

 private:
  void Report(const std::string& rel, const std::string& event, const std::string& found, const std::string& expected,
              const std::string& key);
  bool Restore(const std::string& rel, const std::string& expected);
  void WriteFlag(const std::string& rel, const std::string& event, bool restored);
  void Log(const std::string& message) const;
  std::string Lookup(const std::map<std::string, std::string>& map, const std::string& rel) const;

  TErrorFn on_error_;
};

class TGuards {
 public:
  explicit TGuards(TGuardRunner::TErrorFn on_error = {}) : on_error_(std::move(on_error)) {}

  // Keeps the runner of an unchanged guard (the last of that name), creates
  // one for a new or changed guard, drops the rest; `defs` is emptied.
  void Apply(std::vector<TGuardDef>& defs);
  void Tick(uint64_t now);
  // The control socket's guard_check: every runner, enabled or not.
  void CheckAll();
  // The status reply's "guards" array.
  Json StatusJson() const;

  const std::vector<std::unique_ptr<TGuardRunner>>& Runners() const { return runners_; }

 private:
  std::vector<std::unique_ptr<TGuardRunner>> runners_;
  TGuardRunner::TErrorFn on_error_;
};

// The supervisor's hooks for guards: applies the guard definitions of every
// configuration and ticks every runner each pass; errors outside the guard
// logs go to the supervisor log, at most once a minute.
class TGuardsPart : public TSupPart {
 public:
  explicit TGuardsPart(TSupervisor& sup);
  void Apply(TSupervisor& sup, TSupConfig& next, bool initial) override;
  void Tick(TSupervisor& sup, uint64_t now) override;
  void AddStatus(const TSupervisor& sup, Json& status, uint64_t now) const override;

  TGuards Guards;
};

// The guards of a supervisor that has a TGuardsPart, else nullptr.
TGuards* SupGuards(TSupervisor& sup);
