#include "dlg_main.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  try {
    return DialogMain(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vldialog: unhandled error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vldialog: unhandled error of unknown type\n");
  }
  return 217;
}
