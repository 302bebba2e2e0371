// The vlmsupervisor command line: dispatch on the command word, `run` (load
// the configuration and run the supervisor until SIGTERM or SIGINT; SIGHUP
// reloads), `check` (load, validate and summarise a configuration) and
// `service-file` (the systemd and launchd texts that start `vlmsupervisor
// run`). Called once from main with the whole argument vector; every path
// ends with an exit code. Results go to standard output, messages to
// standard error.
#pragma once

#include "common/cmdline.hpp"
#include "common/text_util.hpp"
#include "sup_config.hpp"

#include <string>

int SupMain(const TParams& params);

// What `check` prints for a loaded configuration.
std::string CheckSummary(const TSupConfig& conf);

// The service definition text of one kind into `out` and exit code 0, or a
// message into `err` and exit code 2 (unknown kind, a path the format cannot
// carry). `config` must be absolute; an empty `program` means this program.
int ServiceFileText(const std::string& kind, const std::string& config, const std::string& program, std::string& out,
                    std::string& err);
