// Adapter definitions: one JSON file per agent in the adapter folder, telling
// the engine declaratively which program or endpoint to run, how to build its
// arguments per permission tier, which limits apply and which environment
// values are secrets. Read by the runner, detect, the test harness and the
// socket service. A loaded TAdapterList owns its adapters; pointers handed
// out by Get and FindAdapter stay valid while the list lives.
#pragma once

#include "common/cmdline.hpp"
#include "common/json_io.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using TArgList = std::vector<std::string>;

// One run's request. Numbers of 0 or less mean "the request sets no value".
struct TRunRequest {
  std::string prompt;
  std::string system;
  std::string messages;  // text of a JSON array of chat messages
  std::string model;
  std::string session;
  std::string cwd;
  int cwd_fd = -1;   // the folder `cwd` names, opened when it was checked; -1: none
  std::string tier;  // empty means "read_only"
  int32_t timeout_s = 0;
  int32_t max_output_kb = 0;
};

// "--adapters", else $VLMENGINE_ADAPTERS, else "../adapters" beside the
// program (absolute, normalised).
std::string AdapterDirectory(const TParams& params);
std::string AdapterDirectory();  // over the stored command line

// Replaces {prompt}, {model}, {session} and {cwd} in one left-to-right scan;
// inserted values are never scanned again.
std::string ExpandPlaceholders(std::string_view tmpl, const TRunRequest& request);

// Appends the argument elements of a definition array (strings, and objects
// {"when": ..., "args": [...]}) expanded for the request.
void AppendArgs(const Json& elements, const TRunRequest& request, TArgList& out);

class TAdapter {
 public:
  explicit TAdapter(Json definition);

  // Filled from the definition with their defaults.
  std::string id;
  std::string display;
  std::string kind;
  std::string transport;
  std::string command;
  std::string url;
  std::string parser;
  std::string prompt_via;
  std::string cwd_policy;

  const Json& Definition() const { return definition_; }

  bool HasTier(const std::string& tier) const;
  // Base, session and tier arguments. False, with `error` set, when the
  // request's tier is not mapped; `argv` is replaced in every case.
  bool BuildArgv(const TRunRequest& request, TArgList& argv, std::string& error) const;
  int32_t TimeoutSeconds(const TRunRequest& request) const;
  int32_t MaxOutputKB(const TRunRequest& request) const;
  // Appends the non-empty values of the env_secret variables.
  void CollectSecrets(std::vector<std::string>& secrets) const;

 private:
  Json definition_;
};

class TAdapterList {
 public:
  // Loads every *.json file of the folder, in directory order. Broken
  // definitions are reported on stderr and skipped; valid JSON that is not an
  // object is dropped. False, with `error` set, when a file cannot be opened
  // or read: the caller ends the program with the unhandled-error report.
  // A folder that cannot be listed loads nothing.
  [[nodiscard]] bool LoadDirectory(const std::string& folder, std::string& error);

  size_t Count() const { return adapters_.size(); }
  const TAdapter& Get(size_t index) const { return *adapters_[index]; }
  // First adapter whose id equals `id` byte for byte, or nullptr.
  const TAdapter* FindAdapter(const std::string& id) const;
  void Add(std::unique_ptr<TAdapter> adapter) { adapters_.push_back(std::move(adapter)); }

 private:
  std::vector<std::unique_ptr<TAdapter>> adapters_;
};
