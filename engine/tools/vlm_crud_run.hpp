// The run context of the agent command protocol: the texts a run collects
// (result lines, error messages, both interleaved), the folders, base URL and
// internal key the commands use, and the descriptor of the project folder
// that every file command works beneath. One TCrudRun lives for one call of
// RunCrud (vlm_crud); the command units (vlm_crud_files, vlm_crud_web,
// vlm_crud_library) write their lines through it and refuse a reply with
// RefuseCrud, which only RunCrud catches.
#pragma once

#include "common/unique_fd.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

// A reply the engine declines; the web app's script then runs it.
class ECrudRefuse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// " — " (an em dash between blanks), which separates a result line's subject
// from its reason.
inline constexpr char kCrudDash[] = " \xE2\x80\x94 ";

[[noreturn]] void RefuseCrud(const std::string& message);

struct TCrudRun {
  std::string out_text;       // result lines
  std::string err_text;       // error messages
  std::string combined_text;  // both, in the order written

  std::string project_dir;  // canonical, no trailing "/"
  UniqueFd project_fd;      // O_PATH descriptor of project_dir
  std::string agent = "unknown";
  std::string project = "default";
  std::string home;
  std::string data_dir;       // home + "/scripts/velmora_data"
  std::string user_data_dir;  // may be empty
  std::string base_url = "http://localhost/velmora";
  std::string internal_key;
  std::string internal_user;

  void EmitLine(std::string_view line);   // with a line feed added
  void EmitText(std::string_view text);   // as it is
  void EmitError(std::string_view text);  // as it is, to the error text
};

// At least two bytes, "-" first, then only n, e and E: the words the shell's
// echo takes as options.
bool IsEchoOption(std::string_view text);
