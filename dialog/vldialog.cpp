// vldialog: GTK 3 dialogs for scripts. It talks only through its arguments,
// standard input, standard output and its exit code.
//
//   vldialog --info|--error|--warning|--question [--title T] [--text T] [--icon I]
//   vldialog --entry [--entry-text T] [--hide-text]      prints the text on OK
//   vldialog --askpass [PROMPT]                          prints the password on OK
//   vldialog --check                                     GTK runtime and display usable?
//   vldialog --wizard SPEC.json [--answers FILE] [--out FILE]   key=value lines on Finish
//   SCRIPT | vldialog --progress [--total N] [--phase-match M] [--auto-close]
//   vldialog --version | --help
//   every mode: [--dark | --light]
//
// Exit codes: 0 confirmed, 1 refused or closed, 2 usage, 3 GTK runtime or one
// of its entry points missing, 4 no display, 217 unhandled error.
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
