// A project folder for the crud unit tests: a temporary root holding
// "project" (the run's project folder) and "outside" (a sibling that no
// command may reach), and a TCrudRun set up on the project as RunCrud would.
#pragma once

#include "common/file_util.hpp"
#include "support/test_support.hpp"
#include "tools/vlm_crud_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

struct CrudProject {
  vt::TempDir root;
  TCrudRun run;

  CrudProject() {
    ::mkdir(root.File("project").c_str(), 0755);
    ::mkdir(root.File("outside").c_str(), 0755);
    run.project_dir = ResolveRealPath(root.File("project"));
    run.project_fd.Reset(::open(run.project_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    run.home = root.File("home");
    run.data_dir = run.home + "/scripts/velmora_data";
  }
  std::string P(const std::string& rel) const { return run.project_dir + "/" + rel; }
  std::string Outside(const std::string& rel = "") const {
    return ResolveRealPath(root.File("outside")) + (rel.empty() ? "" : "/" + rel);
  }
  std::string Write(const std::string& rel, const std::string& text) const {
    return root.Write("project/" + rel, text);
  }
  void Link(const std::string& target, const std::string& rel) const { ::symlink(target.c_str(), P(rel).c_str()); }
  bool Exists(const std::string& path) const { return vt::Exists(path); }
  // Output and error texts since the last call.
  std::string TakeOut() { return std::exchange(run.out_text, ""); }
  std::string TakeErr() { return std::exchange(run.err_text, ""); }
};
