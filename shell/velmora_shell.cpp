/*
 * Runs ShellMain and turns an exception that escapes it into a line on stderr and exit status 217.
 */
#include "shell_main.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  try {
    return ShellMain(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora_shell: unhandled error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "velmora_shell: unhandled error of unknown type\n");
  }
  return 217;
}
