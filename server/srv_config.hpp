// The web server's configuration: the model, its loader and the mount lookup.
//
// LoadServerConfig is called once per process, before listening; the result
// is only read afterwards. Any error rejects the whole file and the caller
// gets every error line, in the order the checks run.
#pragma once

#include "srv_http.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TMount {
  std::string Prefix;
  std::string Root;
  std::string RootReal;  // canonical path of Root, "" when it cannot be resolved
  std::vector<std::string> Index;
  std::vector<std::string> StaticOnlyDirs;
  std::vector<std::string> Deny;
};

struct TCacheRule {
  std::string Match;
  std::string Value;
};

struct TServerConfig {
  std::string ListenHost = "127.0.0.1";
  int32_t ListenPort = 8081;
  std::string ServerName = "vlmserver";
  std::vector<std::string> AllowedHosts;
  std::vector<TMount> Mounts;
  std::string RootRedirect;
  std::vector<std::string> PhpExtensions;  // lower case, with the dot
  std::string PhpFastcgi;
  int32_t PhpConnectTimeoutS = 3;
  int32_t PhpIdleTimeoutS = 300;
  // How long the backend lets one script run before it ends it (php-fpm's
  // request_terminate_timeout); 0 when not told.
  int32_t PhpTimeLimitS = 0;
  std::vector<std::string> Deny;
  std::vector<std::string> Allow;
  std::vector<TCacheRule> CacheRules;
  std::vector<std::string> ExtraHeaders;  // "Name: value"
  TLimits Limits;
  int32_t MaxConnections = 64;
  // What one uid other than the server's own and the signed-in owner's may
  // hold: connections, and the same share of the spool.
  int32_t MaxConnectionsPerUser = 32;
  int64_t MaxSpoolBytes = int64_t{256} << 20;  // request bodies kept at once, all connections
  std::string SpoolDir = "spool";              // relative: to the working folder
  int32_t MaxRequestsPerConnection = 1000;
  int32_t ListenBacklog = 0;  // limits.listen_backlog; 0: the system's limit
  std::string TlsCert;
  std::string TlsKey;
  bool GzipEnabled = false;
  int32_t GzipMinBytes = 1024;
  int32_t GzipLevel = 6;
  std::string AccessLog;
  int32_t AccessLogMaxKb = 5120;
  int32_t AccessLogKeep = 3;
  std::string ConfigDir;  // absolute folder of the file, no trailing "/"
  bool BridgePoll = false;
  std::string SessionDir;
  std::string SupervisorDir;
  int32_t SessionDays = 0;  // 90 when a "native" object is present
};

// The configuration, or nullptr with one line per error (each ending in LF).
std::unique_ptr<TServerConfig> LoadServerConfig(const std::string& path, std::string& error);

// The mount with the longest prefix that serves the decoded path (first in
// the file among equals), or nullptr. remainder: the path below the prefix,
// beginning with "/"; "" when no mount serves the path.
const TMount* FindMount(const TServerConfig& config, const std::string& path, std::string& remainder);

// One line per setting that leaves the server open (an empty deny list, an
// empty allowed_hosts list), for `check` to print after its listing.
std::vector<std::string> ConfigWarnings(const TServerConfig& config);

// "${CONFIG_DIR}" becomes the folder, then "${HOME}" the environment's HOME.
std::string ExpandConfigPath(const std::string& text, const std::string& config_dir);
