/*
 * Passes the arguments to VlmServerMain as strings; a std::exception that escapes it becomes exit
 * status 217.
 */
#include "srv_main.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  try {
    return VlmServerMain(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vlmserver: unhandled error: %s\n", e.what());
    return 217;
  }
}
