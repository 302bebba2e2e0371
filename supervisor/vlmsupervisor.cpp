/*
 * Stores the command line, runs SupMain with it and returns its exit code; an escaped exception is
 * reported on standard error and gives 217.
 */
#include "common/cmdline.hpp"
#include "sup_main.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  SetCommandLine(argc, argv);
  try {
    return SupMain(CommandLine());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vlmsupervisor: unhandled error: %s\n", e.what());
    return 217;
  } catch (...) {
    std::fprintf(stderr, "vlmsupervisor: unhandled error of unknown type\n");
    return 217;
  }
}
