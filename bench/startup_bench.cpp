// Start-up cost of the engine, which the web app pays for every file and
// command request: `vlmengine version` (answered before the adapter folder is
// read) and `vlmengine bogus` over a folder of 20 adapter definitions (the
// full start-up of every mode), each timed over many runs beside /bin/true,
// the cost of starting any program at all.
//
//   bench_startup [RUNS] [PATH-TO-VLMENGINE]    (defaults: 500, beside this program)
#include "common/cmdline.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const int kAdapterCount = 20;
const double kTargetMs = 2.0;

// One row of the results table. The two sample vectors grow together, one entry for each
// successful measured run, so equal indexes belong to the same run.
struct TCommand {
  std::string label;
  std::vector<std::string> argv;
  int expected_exit;
  std::vector<double> ms;      // wall time
  std::vector<double> cpu_ms;  // user + system time of the child
};

struct TSample {
  // Stays negative unless the run was started and ended with the expected exit code; main counts
  // negative values as failures.
  double wall_ms = -1;
  double cpu_ms = 0;
};

// Varies the transport with the number: multiples of four become http, so numbers 1 to 20 give
// five http and fifteen process definitions. The id also forms the command and the replay path,
// which keeps the definitions distinct.
std::string Definition(int n) {
  const std::string id = "agent" + std::to_string(n);
  return "{\n"
         "  \"id\": \"" +
         id +
         "\",\n"
         "  \"display\": \"Agent number " +
         std::to_string(n) +
         "\",\n"
         "  \"kind\": \"agent\",\n"
         "  \"transport\": \"" +
         (n % 4 == 0 ? "http" : "process") +
         "\",\n"
         "  \"command\": \"" +
         id +
         "-cli\",\n"
         "  \"url\": \"http://127.0.0.1:11434/api/chat\",\n"
         "  \"parser\": \"claude_stream_json\",\n"
         "  \"prompt_via\": \"stdin\",\n"
         "  \"args\": [\"-p\", \"--output-format\", \"stream-json\", \"--verbose\",\n"
         "           {\"when\": \"model\", \"args\": [\"--model\", \"{model}\"]},\n"
         "           {\"when\": \"cwd\", \"args\": [\"--add-dir\", \"{cwd}\"]}],\n"
         "  \"session\": {\"resume_args\": [\"--resume\", \"{session}\"]},\n"
         "  \"tiers\": {\"read_only\": [\"--permission-mode\", \"plan\"],\n"
         "            \"edit\": [\"--permission-mode\", \"acceptEdits\"],\n"
         "            \"shell\": [\"--permission-mode\", \"bypassPermissions\"]},\n"
         "  \"limits\": {\"timeout_s\": 900, \"max_output_kb\": 16384},\n"
         "  \"env\": {\"NO_COLOR\": \"1\", \"AGENT_HOME\": \"{cwd}/.agent\"},\n"
         "  \"env_secret\": [\"AGENT_API_KEY\"],\n"
         "  \"body\": {\"model\": \"{model}\", \"messages\": \"{messages}\", \"stream\": true},\n"
         "  \"detect\": {\"version_args\": [\"--version\"]},\n"
         "  \"tests\": [{\"name\": \"hello\", \"replay\": \"" +
         id +
         "/hello.jsonl\",\n"
         "             \"request\": {\"prompt\": \"say hello\"},\n"
         "             \"expect\": {\"exit_code\": 0, \"text_contains\": \"hello\"}}]\n"
         "}\n";
}

std::string MakeAdapterFolder() {
  char tmpl[] = "/tmp/vlm_bench_XXXXXX";
  // mkdtemp replaces the X characters in the array itself, so from here on the array holds the
  // real folder name.
  if (!mkdtemp(tmpl)) {
    perror("mkdtemp");
    exit(1);
  }
  for (int n = 1; n <= kAdapterCount; ++n) {
    std::ofstream(std::string(tmpl) + "/agent" + std::to_string(n) + ".json") << Definition(n);
  }
  return tmpl;
}

// One run with stdout and stderr discarded; wall_ms -1 on a wrong exit.
TSample TimeOneRun(const TCommand& cmd) {
  std::vector<char*> argv;
  // The pointers borrow the strings inside the command, which must stay unchanged until the spawn
  // has returned.
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  timespec t0{}, t1{};
  // Read after the file actions are built, so their preparation is not timed; the interval runs
  // from the spawn until the child has been reaped.
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  TSample sample;
  if (rc != 0) return sample;
  int status = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would add up all children
  // reaped so far.
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != cmd.expected_exit) return sample;
  // The nanosecond difference may be negative and still comes out right: from 1.9 s to 2.1 s gives
  // 1000 - 800 = 200 ms.
  sample.wall_ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
  sample.cpu_ms =
      (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  return sample;
}

// Sorts its own copy, so the caller's samples keep their run order. The index is cut down to a
// whole number without interpolation: for 500 values, 0.5 picks index 249 and 0.9 picks index 449.
// The vector must not be empty.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / v.size();
}

}  // namespace

int main(int argc, char** argv) {
  // Fewer than ten runs are raised to ten, as is text that atoi reads as 0; this also keeps the
  // sample vectors from being empty.
  const int runs = argc > 1 ? std::max(10, atoi(argv[1])) : 500;
  const std::string engine = argc > 2 ? argv[2] : ProgramDir() + "/vlmengine";
  if (access(engine.c_str(), X_OK) != 0) {
    fprintf(stderr, "bench_startup: no engine at %s\n", engine.c_str());
    return 1;
  }
  // Each child receives this process's environment, so the variable is removed before the first
  // spawn.
  unsetenv("VLMENGINE_ADAPTERS");
  const std::string folder = MakeAdapterFolder();
  // The order matters: the summary below reads index 0 as the floor and index 2 as the
  // adapter-loading case.
  std::vector<TCommand> commands = {
      {"/bin/true (floor)", {"/bin/true"}, 0, {}, {}},
      {"vlmengine version", {engine, "version"}, 0, {}, {}},
      {"vlmengine bogus, 20 adapters", {engine, "bogus", "--adapters", folder}, 2, {}, {}},
  };
  // Twenty unrecorded rounds, so that first-run costs such as cold file caches stay out of the
  // samples. Failures are ignored here because the measured rounds would show them too.
  for (int warm = 0; warm < 20; ++warm) {
    for (const TCommand& cmd : commands) TimeOneRun(cmd);
  }
  int failures = 0;
  for (int r = 0; r < runs; ++r) {
    // The commands take turns within each round, so a drift in machine load touches all of them
    // rather than one.
    for (TCommand& cmd : commands) {
      const TSample sample = TimeOneRun(cmd);
      if (sample.wall_ms < 0) {
        ++failures;
      } else {
        cmd.ms.push_back(sample.wall_ms);
        cmd.cpu_ms.push_back(sample.cpu_ms);
      }
    }
  }
  // Removed before the failure check, so that both ways out leave no folder behind.
  std::filesystem::remove_all(folder);
  // A single failed run withholds the whole table; past this point every vector holds exactly
  // `runs` samples.
  if (failures > 0) {
    fprintf(stderr, "bench_startup: %d runs failed or exited with an unexpected code\n", failures);
    return 1;
  }
  const double floor = Percentile(commands[0].ms, 0.5);
  printf("start-up over %d runs each (milliseconds)\n", runs);
  printf("%-32s %8s %8s %8s %8s %12s %10s\n", "command", "min", "median", "mean", "p90", "median-floor", "cpu-median");
  for (const TCommand& cmd : commands) {
    const double median = Percentile(cmd.ms, 0.5);
    printf("%-32s %8.3f %8.3f %8.3f %8.3f %12.3f %10.3f\n", cmd.label.c_str(), Percentile(cmd.ms, 0), median,
           Mean(cmd.ms), Percentile(cmd.ms, 0.9), median - floor, Percentile(cmd.cpu_ms, 0.5));
  }
  const double loading = Percentile(commands[2].ms, 0.5) - floor;
  // The verdict is only printed: the exit code stays 0 even when the target is missed.
  printf("adapter-loading start-up within %.0f ms of the floor: %s (%.3f ms)\n", kTargetMs,
         loading <= kTargetMs ? "yes" : "NO", loading);
  return 0;
}
