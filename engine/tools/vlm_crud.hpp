// The agent command protocol (mode "crud"): reads an agent's reply, carries
// out the commands it holds inside the project folder and collects one result
// line per command. Pass 1 takes the file and propose blocks, pass 2 the line
// commands, in line order; a line inside a block's body is the block's text
// and never a command, also in a block that a cut-off reply left open (which
// writes nothing and gives one error line). Called by the main body's
// dispatch and by the agent loop in process; not re-entrant (one run at a
// time per process).
#pragma once

#include "common/cmdline.hpp"

#include <cstdint>
#include <string>

struct TModeContext;

// Refused exit code: the web app's script then runs the reply instead.
constexpr int32_t kCrudRefused = 9;

// Largest reply whose commands are run.
constexpr size_t kMaxReplyBytes = size_t{64} << 20;

// 0, or kCrudRefused with empty out and combined texts and the reason (and a
// line feed) in err. Files changed before a refusal stay changed. A missing
// project folder or reply file, or a reply without "%%", does nothing. The
// data folder lies in HOME, else in the password database's home of the
// user; with neither the reply is refused before anything is done.
struct TCrudRequest {
  std::string project_dir{};
  std::string reply_file{};
  std::string agent{};
  std::string project{};
};
struct TCrudOutcome {
  int32_t exit_code = 0;
  std::string out_text{};
  std::string err_text{};
  std::string combined_text{};
};
TCrudOutcome RunCrud(const TCrudRequest& request);

// Parameters 2 to 5 of the command line.
struct TCrudArgs {
  std::string project_dir, reply_file, agent, project_name;
};
TCrudArgs FillCrudArgs(const TParams& params);

// Dispatch handler of the mode word "crud": prints the output text on
// stdout and the error text on stderr, nothing added.
int CrudMode(const TModeContext& context);
