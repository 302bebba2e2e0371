// The confined command runner's own cost: RunExecRequest with `true`
// (fork, Landlock, /bin/sh, collection, reaping) beside a plain fork and
// exec of `sh -c true` with a wait, the floor, in the same process and run.
//   bench_exec [ROUNDS]
#include "common/clock.hpp"
#include "common/env_list.hpp"
#include "common/json_io.hpp"
#include "common/spawn.hpp"
#include "tools/vlm_exec.hpp"
#include "tools/vlm_landlock.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

double MeanMs(int rounds, const std::function<bool()>& once) {
  const int64_t start = MonotonicNs();
  for (int i = 0; i < rounds; ++i) {
    if (!once()) return -1;
  }
  return static_cast<double>(MonotonicNs() - start) / rounds / 1e6;
}

bool PlainShell() {
  const pid_t pid = SpawnProgram({.setup = {.group = EChildGroup::NewGroup},
                                  .path = "/bin/sh",
                                  .argv = {"sh", "-c", "true"},
                                  .env = CurrentEnvironment()});
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (LandlockAbi() < 1) {
    std::fprintf(stderr, "bench_exec: this kernel has no Landlock\n");
    return 1;
  }
  char folder[] = "/tmp/velmora-bench-exec-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  const Json request = {{"cmd", "true"},
                        {"zones", Json::array({{{"name", "public"}, {"path", folder}, {"rw", true}}})}};
  const auto confined = [&request] {
    Json r = request;
    const Json reply = RunExecRequest(r);
    return reply.value("ok", false) && reply.value("exit", -1) == 0;
  };
  PlainShell();
  confined();
  // Interleaved halves, so a change of machine load hits both alike.
  double floor_ms = 0, exec_ms = 0;
  for (int half = 0; half < 2; ++half) {
    floor_ms += MeanMs(rounds / 2, PlainShell) / 2;
    exec_ms += MeanMs(rounds / 2, confined) / 2;
  }
  ::rmdir((std::string(folder) + "/.tmp").c_str());
  ::rmdir(folder);
  if (floor_ms < 0 || exec_ms < 0) {
    std::fprintf(stderr, "bench_exec: a run failed\n");
    return 1;
  }
  std::printf("%-44s %10s\n", "in process", "ms/run");
  std::printf("%-44s %10.2f\n", "fork + exec sh -c true + wait (floor)", floor_ms);
  std::printf("%-44s %10.2f\n", "RunExecRequest true (Landlock, sh)", exec_ms);
  std::printf("runner above the floor: %.2f ms (target: under 5 ms) %s\n", exec_ms - floor_ms,
              exec_ms - floor_ms < 5 ? "ok" : "MISSED");
  return 0;
}
