// The body of vldialog: the command line, the checks made before any window
// (display, GTK runtime), the theme, and the hand-over to the mode's window.
// Returns the exit code; exceptions it lets through are unhandled errors
// (exit code 217) for its caller.
#pragma once

int DialogMain(int argc, char** argv);
