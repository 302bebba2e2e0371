// The confined command runner's own cost: RunExecRequest with `true`
// (Landlock rule set, child, /bin/sh, collection, reaping) beside the floor,
// a plain start of `sh -c true` with a wait (fork and exec, as a shell does
// it, and posix_spawn), in the same process and run. The cases take turns in
// short blocks and the medians of the blocks are shown, so that a change of
// machine load hits them alike.
//   bench_exec [ROUNDS]
#include "common/clock.hpp"
#include "common/env_list.hpp"
#include "common/json_io.hpp"
#include "common/spawn.hpp"
#include "tools/vlm_exec.hpp"
#include "tools/vlm_landlock.hpp"

#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kBlocks = 10;

double MeanMs(int rounds, const std::function<bool()>& once) {
  const int64_t start = MonotonicNs();
  for (int i = 0; i < rounds; ++i) {
    if (!once()) return -1;
  }
  return static_cast<double>(MonotonicNs() - start) / rounds / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool Succeeded(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ForkedShell() {
  return Succeeded(SpawnProgram({.setup = {.group = EChildGroup::NewGroup},
                                 .path = "/bin/sh",
                                 .argv = {"sh", "-c", "true"},
                                 .env = CurrentEnvironment()}));
}

bool SpawnedShell() {
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
  pid_t pid = -1;
  return ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0 && Succeeded(pid);
}

struct TCase {
  const char* name;
  std::function<bool()> once;
  std::vector<double> blocks;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(kBlocks, argc > 1 ? std::atoi(argv[1]) : 200);
  if (LandlockAbi() < 1) {
    std::fprintf(stderr, "bench_exec: this kernel has no Landlock\n");
    return 1;
  }
  char folder[] = "/tmp/velmora-bench-exec-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  const Json request = {{"cmd", "true"},
                        {"zones", Json::array({{{"name", "public"}, {"path", folder}, {"rw", true}}})}};
  std::vector<TCase> cases = {
      {"fork + exec sh -c true + wait (floor)", ForkedShell, {}},
      {"posix_spawn sh -c true + wait", SpawnedShell, {}},
      {"RunExecRequest true (Landlock, sh)",
       [&request] {
         Json r = request;
         const Json reply = RunExecRequest(r);
         return reply.value("ok", false) && reply.value("exit", -1) == 0;
       },
       {}},
  };
  bool failed = false;
  for (TCase& c : cases) failed = !c.once() || failed;
  for (int block = 0; block < kBlocks && !failed; ++block) {
    for (TCase& c : cases) {
      c.blocks.push_back(MeanMs(rounds / kBlocks, c.once));
      failed = c.blocks.back() < 0 || failed;
    }
  }
  ::rmdir((std::string(folder) + "/.tmp").c_str());
  ::rmdir(folder);
  if (failed) {
    std::fprintf(stderr, "bench_exec: a run failed\n");
    return 1;
  }
  std::printf("%-44s %10s\n", "in process (median of blocks)", "ms/run");
  for (const TCase& c : cases) std::printf("%-44s %10.2f\n", c.name, Median(c.blocks));
  const double floor_ms = std::min(Median(cases[0].blocks), Median(cases[1].blocks));
  const double above = Median(cases[2].blocks) - floor_ms;
  std::printf("runner above the lower floor: %.2f ms (target: under 5 ms) %s\n", above, above < 5 ? "ok" : "MISSED");
  return 0;
}
