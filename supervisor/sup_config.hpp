// The supervisor's configuration model and its loader. LoadConfig reads one
// JSON file whole and returns either a complete, checked configuration with
// the services in start order, or an error text listing every problem found;
// there is no partial configuration. `check`, `run` and the reload call it;
// the SameAs comparers tell the reload which running service, job or guard a
// new definition changes.
//
// Definitions are plain values: whoever applies a configuration moves them out
// of the lists into its runtime records.
#pragma once

#include "sup_sched.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using TStringList = std::vector<std::string>;

struct THealthDef {
  std::string type = "none";  // none, tcp, unix, http, command
  std::string host = "127.0.0.1";
  int32_t port = 0;
  std::string socket;
  std::string url;
  std::string command;
  TStringList args;
  int32_t interval_s = 5;
  int32_t timeout_s = 2;
  int32_t failures = 3;
  int32_t start_grace_s = 10;
};

// A listening socket the supervisor holds for a service and hands to every
// start of it (the `listen` entries).
struct TListenDef {
  std::string host;     // an IPv4 or IPv6 address literal; "localhost" is 127.0.0.1
  int32_t port = 0;     // 1-65535
  int32_t backlog = 0;  // 0: the system's limit
  bool operator==(const TListenDef&) const = default;
};

struct TServiceDef {
  std::string name;
  std::string command;
  std::string cwd;
  std::string restart = "on-failure";  // always, on-failure, never
  TStringList args;
  TStringList env;  // name=value lines
  TStringList start_after;
  std::vector<TListenDef> listen;
  int32_t stop_timeout_s = 8;
  int32_t backoff_min_s = 1;
  int32_t backoff_max_s = 60;
  int32_t stable_after_s = 30;
  int32_t max_restarts = 5;
  int32_t restart_window_s = 120;
  int32_t log_max_kb = 1024;
  bool adopt_if_healthy = false;
  bool enabled = true;
  THealthDef health;

  // True when no field that needs a restart differs (the name is not compared).
  bool SameAs(const TServiceDef& other) const;
};

struct TJobDef {
  std::string name;
  std::string command;
  std::string cwd;
  std::string schedule;
  std::string overlap = "skip";  // skip, kill
  TSchedule Sched;
  TStringList args;
  TStringList env;
  int32_t timeout_s = 300;
  int32_t random_delay_s = 0;
  int32_t log_max_kb = 512;
  bool persistent = false;
  bool run_at_start = false;
  bool enabled = true;

  // True when no field that affects runs or due times differs.
  bool SameAs(const TJobDef& other) const;
};

struct TGuardDef {
  std::string name;  // default "guard" + 1-based position
  bool enabled = true;
  std::string root;
  std::string manifest;
  std::string log = "${LOG}/guard.log";
  std::string flag_file = "${STATE}/integrity_flag.json";
  std::string restore = "none";  // none, copy
  std::string restore_from;
  int32_t interval_s = 5;

  // True when no field but the name differs.
  bool SameAs(const TGuardDef& other) const;
};

struct TSupConfig {
  std::string ConfigPath;  // absolute
  std::string ConfigDir;   // no trailing slash
  std::string StateDir;
  std::string LogDir;
  std::string ControlSocket;
  std::string ControlGroup;  // empty for none
  int32_t ControlMode = 0600;
  TStringList Vars;                   // name=value lines
  std::vector<TServiceDef> Services;  // in start order
  std::vector<TJobDef> Jobs;          // in file order
  std::vector<TGuardDef> Guards;      // in file order
};

// A configuration, or nullptr with `error` set: either one message without a
// line feed (missing, unreadable or unparsable file, non-object document) or
// lines that each end in a line feed.
std::unique_ptr<TSupConfig> LoadConfig(const std::string& path, std::string& error);

// Puts Services in start order; on an unknown dependency or a cycle appends
// error lines and returns false.
bool OrderServices(TSupConfig& conf, std::string& error);

// First service of exactly that name (case-sensitive), or nullptr.
const TServiceDef* FindService(const TSupConfig& conf, const std::string& name);

// Sets name=value in a variable list; names compare without regard to case.
void SetVar(TStringList& vars, const std::string& name, const std::string& value);
