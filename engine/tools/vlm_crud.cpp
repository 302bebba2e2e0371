/*
 * Turns a reply file into executed commands and collected result texts. RunCrud first turns away
 * input it cannot use, then SetUpRun fills one TCrudRun, which the handlers share: project
 * descriptor, settings from the environment and output buffers. RunBlocks has to finish before the
 * loop over RunLineCommand, because its flag per line decides which lines may act; a READ
 * therefore sees a file whose block stands further down in the reply. A refusal thrown at any
 * depth unwinds both passes and becomes an exit code in RunCrud.
 */
#include "tools/vlm_crud.hpp"

#include "common/file_util.hpp"
#include "common/fs.hpp"
#include "core/vlm_options.hpp"
#include "tools/vlm_crud_files.hpp"
#include "tools/vlm_crud_library.hpp"
#include "tools/vlm_crud_markers.hpp"
#include "tools/vlm_crud_run.hpp"
#include "tools/vlm_crud_web.hpp"
#include "tools/vlm_text.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>
#include <vector>

namespace {

// HOME, else the password database's home of the effective user; "" when
// neither names an absolute folder, so that a missing variable never turns
// the data folder into one at the file-system root.
std::string HomeFolder() {
  // A relative HOME such as "work" is passed over and the password database is asked.
  std::string home = EnvText("HOME");
  if (home.starts_with('/')) return home;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // strings of the entry lie in buffer, which must live until pw_dir is copied.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    return "";
  }
  home = found->pw_dir;
  return home.starts_with('/') && home != "/" ? home : "";
}

// False means the project folder could not be opened, and RunCrud then ends with empty texts and
// exit code 0. A missing home refuses the run instead.
bool SetUpRun(TCrudRun& run, const std::string& project_dir, const std::string& agent, const std::string& project) {
  run.project_dir = ResolvePathLenient(project_dir);
  const std::string real = ResolveRealPath(project_dir);
  // The path without links is preferred because ConfinePath compares resolved paths with
  // project_dir as text; a link left in it would make files inside look outside.
  if (!real.empty()) run.project_dir = real;
  while (!run.project_dir.empty() && run.project_dir.back() == '/') run.project_dir.pop_back();
  // Stripping slashes turns "/" into "", which keeps project_dir + "/" + name well formed; only
  // the open needs the slash back.
  const std::string open_path = run.project_dir.empty() ? "/" : run.project_dir;
  run.project_fd.Reset(::open(open_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!run.project_fd.Valid()) return false;
  run.home = HomeFolder();
  if (run.home.empty()) {
    RefuseCrud("no home folder: HOME is not set and the password database names none for this user");
  }
  run.data_dir = run.home + "/scripts/velmora_data";
  std::error_code ignored;
  std::filesystem::create_directories(run.data_dir, ignored);
  run.user_data_dir = EnvText("VELMORA_DATA_USER");
  run.base_url = EnvText("VELMORA_BASE_URL");
  if (run.base_url.empty()) run.base_url = "http://localhost/velmora";
  while (!run.base_url.empty() && run.base_url.back() == '/') run.base_url.pop_back();
  run.internal_key = EnvText("VELMORA_INTERNAL_KEY");
  run.internal_user = EnvText("VELMORA_INTERNAL_USER");
  run.agent = agent.empty() ? "unknown" : agent;
  run.project = project.empty() ? "default" : project;
  return true;
}

// The body of a block from its lines: empty lines before the first non-empty
// one are dropped, the rest joined with line feeds. Built in one go, so a
// large body costs time in proportion to its size.
std::string BlockBody(const std::vector<TReplyLine>& lines, size_t first, size_t end) {
  while (first < end && lines[first].text.empty()) ++first;
  // One line feed is counted per line, one more than is needed. Lines "", "a", "", "b" give the
  // body "a", empty line, "b": 4 bytes, 5 reserved.
  size_t size = 0;
  for (size_t j = first; j < end; ++j) size += lines[j].text.size() + 1;
  std::string body;
  body.reserve(size);
  for (size_t j = first; j < end; ++j) {
    if (j > first) body += '\n';
    body += lines[j].text;
  }
  return body;
}

// The path is filled for file blocks and propose_kind for PROPOSE. The start is the index after
// the header, so the header itself is never marked as body.
struct TOpenBlock {
  std::string kind, path, propose_kind;
  size_t start = 0;  // first body line
};

// A block cut off before its end marker (an output or time limit) writes
// nothing, and its body stays text: pass 2 runs none of its lines.
void ReportUnclosed(TCrudRun& run, const TOpenBlock& block) {
  const std::string subject = block.kind == "PROPOSE" ? "PROPOSE " + block.propose_kind : block.kind + " " + block.path;
  run.EmitLine("[CRUD:ERR] " + subject + kCrudDash + "block not closed (no %%END%%): nothing written");
}

// Pass 1: file and propose blocks. Marks the body lines of every block,
// closed or not, which pass 2 then leaves alone.
std::vector<bool> RunBlocks(TCrudRun& run, const std::vector<TReplyLine>& lines) {
  std::vector<bool> in_body(lines.size(), false);
  std::optional<TOpenBlock> open;
  for (size_t i = 0; i < lines.size(); ++i) {
    const TReplyLine& line = lines[i];
    // Headers are looked for only while no block is open, so blocks do not nest: a header inside a
    // body is text.
    if (!open) {
      TOpenBlock block;
      if (ParseBlockHeader(line, block.kind, block.path)) {
        open = std::move(block);
      } else if (ParseProposeHeader(line, block.propose_kind)) {
        block.kind = "PROPOSE";
        open = std::move(block);
      }
      if (open) open->start = i + 1;
      continue;
    }
    if (line.text.find("%%END%%") == std::string::npos) continue;
    for (size_t j = open->start; j < i; ++j) in_body[j] = true;
    const std::string body = BlockBody(lines, open->start, i);
    if (open->kind == "PROPOSE") {
      CrudPropose(run, open->propose_kind, body);
    } else {
      WriteBlock(run, open->kind, open->path, body);
    }
    open.reset();
  }
  if (open) {
    // Without an end marker the block reaches to the end of the reply, so commands after it do not
    // run either.
    for (size_t j = open->start; j < lines.size(); ++j) in_body[j] = true;
    ReportUnclosed(run, *open);
  }
  return in_body;
}

// The first match wins and returns, so a line runs at most one command: with both FETCH and READ
// in it, only the fetch happens.
void RunLineCommand(TCrudRun& run, const TReplyLine& line, bool confirmed) {
  std::string arg, a, b, c;
  if (FindCommand(line, "FETCH", true, arg)) return CrudFetch(run, arg);
  if (FindCommand(line, "LOAD_SKILL", true, arg)) return CrudLoadSkill(run, arg);
  if (FindCommand(line, "READ", true, arg)) return CrudRead(run, arg);
  if (FindCommand(line, "SEARCH", true, arg)) return CrudSearch(run, arg);
  if (FindTripleCommand(line, "WORKER", a, b, c)) return CrudWorker(run, a, b, c);
  if (FindTripleCommand(line, "TOOL", a, b, c)) return CrudTool(run, a, b, c);
  if (FindCommand(line, "LIB", true, arg)) return CrudLibLookup(run, "LIB", "library", arg);
  if (FindCommand(line, "SNIP", true, arg)) return CrudLibLookup(run, "SNIP", "snippets", arg);
  if (FindCommand(line, "SRC", true, arg)) return CrudLibLookup(run, "SRC", "sources", arg);
  if (FindCommand(line, "DELETE", true, arg)) return CrudDelete(run, arg, confirmed);
  if (FindCommand(line, "MKDIR", true, arg)) return CrudMkdir(run, arg);
  if (FindCommand(line, "LIST", false, arg)) return CrudList(run, arg);
  if (line.lower.find("%%list%%") != std::string::npos) CrudListProject(run);
}

// A regular file that is not larger than the limit, read without blocking.
bool ReadReply(const std::string& reply_file, std::string& text, bool& too_large) {
  struct stat st;
  // The size is looked at first so that the caller can tell a reply that is too large from one
  // that cannot be read. A reply of exactly the limit passes.
  too_large = ::stat(reply_file.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > kMaxReplyBytes;
  return !too_large && TryReadFileText(reply_file, text, kMaxReplyBytes);
}

}  // namespace

TCrudOutcome RunCrud(const TCrudRequest& request) {
  TCrudOutcome outcome;
  const std::string& reply_file = request.reply_file;
  if (request.project_dir.empty() || !IsFolder(request.project_dir, ELinks::Follow) || reply_file.empty() ||
      !IsRegularFile(reply_file, ELinks::Follow)) {
    return outcome;
  }
  std::string reply;
  bool too_large = false;
  if (!ReadReply(reply_file, reply, too_large)) {
    if (too_large) {
      outcome.err_text = "crud_cli: the reply is larger than " + std::to_string(kMaxReplyBytes) +
                         " bytes; its commands were not run\n";
      outcome.combined_text = outcome.err_text;
    }
    return outcome;
  }
  // Tested before SetUpRun, so a reply without commands creates no data folder and cannot be
  // refused for a missing home.
  if (reply.find("%%") == std::string::npos) return outcome;
  TCrudRun run;
  try {
    if (SetUpRun(run, request.project_dir, request.agent, request.project)) {
      const std::vector<TReplyLine> lines = SplitReplyLines(reply);
      // The whole reply is searched once, so a single marker counts for each DELETE, before or
      // after it.
      const bool confirmed = reply.find("%%CONFIRM:DELETE%%") != std::string::npos;
      const std::vector<bool> in_body = RunBlocks(run, lines);
      for (size_t i = 0; i < lines.size(); ++i) {
        if (!in_body[i]) RunLineCommand(run, lines[i], confirmed);
      }
    }
  } catch (const ECrudRefuse& refusal) {
    // The run lives outside the try block so its texts can still be changed here. The reason
    // replaces errors collected earlier.
    run.out_text.clear();
    run.combined_text.clear();
    run.err_text = std::string(refusal.what()) + "\n";
    outcome.exit_code = kCrudRefused;
  }
  outcome.out_text = std::move(run.out_text);
  outcome.err_text = std::move(run.err_text);
  outcome.combined_text = std::move(run.combined_text);
  return outcome;
}

TCrudArgs FillCrudArgs(const TParams& params) {
  return TCrudArgs{Param(params, 2), Param(params, 3), Param(params, 4), Param(params, 5)};
}

int CrudMode(const TModeContext& context) {
  const TCrudArgs args = FillCrudArgs(context.params);
  const TCrudOutcome outcome = RunCrud({.project_dir = args.project_dir,
                                        .reply_file = args.reply_file,
                                        .agent = args.agent,
                                        .project = args.project_name});
  // Flushed before the error text is written, so output comes first when both streams share a
  // terminal.
  if (!outcome.out_text.empty()) std::cout << outcome.out_text << std::flush;
  if (!outcome.err_text.empty()) std::cerr << outcome.err_text << std::flush;
  return outcome.exit_code;
}
