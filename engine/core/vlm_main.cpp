/*
 * Carries one command from the raw arguments to an exit code. EngineMain stores the command line,
 * sets up signals and random numbers, and calls RunEngine, which answers usage, version and help
 * itself and passes other known words to a handler from the mode table. Adapters are loaded
 * between the look-up and the handler call, so a handler finds its list ready. Exceptions from
 * RunEngine end in EngineMain's catch blocks.
 */
#include "core/vlm_main.hpp"

#include "common/file_util.hpp"
#include "core/vlm_modes.hpp"
#include "core/vlm_version.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <typeinfo>

const std::string kVersionText = std::string("vlmengine ") + kEngineVersion +
                                 " (legacy mode for agent_loop.sh, localchat, gemini, prompt, clean, "
                                 "signin-hint, intake, route, loop, fs, exec, history, crud, relay, run, serve, "
                                 "detect, test)";

namespace {

const int kUnhandledErrorCode = 217;

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // The demangler returns a malloc'ed buffer, so it is released with std::free, not delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type.name();
}

void ReportUnhandled(const std::string& kind, const std::string& message) {
  std::cout.flush();
  std::cerr << "vlmengine: unhandled error " + kind + ": " + message + "\n";
}

int RunEngine(const TParams& params) {
  if (params.size() < 2) {
    std::cout << kUsageLine << '\n';
    return 2;
  }
  const std::string& word = params[1];
  if (word == "version" || word == "--version") {
    std::cout << kVersionText << '\n';
    return 0;
  }
  if (word == "--help" || word == "-h" || word == "help") {
    std::cout << kUsageLine << '\n' << kUsageMoreLines << '\n';
    return 0;
  }
  const TModeEntry* mode = FindMode(word);
  TAdapterList adapters;
  // An unknown word still reads the folder, so its faults are reported.
  if (!mode || NeedsAdapters(word)) {
    std::string error;
    // The throw becomes 217 in EngineMain, so an unknown word beside a faulty folder does not
    // reach the exit code 2 below.
    if (!adapters.LoadDirectory(AdapterDirectory(params), error)) throw EFileError(error);
  }
  if (mode) return mode->handler({params, adapters});
  std::cerr << "unknown command: " + word + "\n";
  return 2;
}

}  // namespace

// A process exit status keeps eight bits: 256 would reach the shell as 0, a success.
int ClampExitCode(int code) { return code > 255 ? 255 : code; }

int EngineMain(int argc, char** argv) {
  SetCommandLine(argc, argv);
  srandom(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
  // With the signal ignored, a write to a closed pipe fails with EPIPE instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  int code;
  try {
    code = RunEngine(CommandLine());
  } catch (const std::exception& e) {
    ReportUnhandled(TypeName(typeid(e)), e.what());
    code = kUnhandledErrorCode;
  } catch (...) {
    ReportUnhandled("unknown", "an exception of unknown type");
    code = kUnhandledErrorCode;
  }
  std::cout.flush();
  std::fflush(stdout);
  return ClampExitCode(code);
}
