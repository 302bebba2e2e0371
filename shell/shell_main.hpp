// The program body of velmora_shell: start-up in a fixed order, the GTK main
// loop, the end. Called once from main with the process's arguments.
#pragma once

// Exit code: 0 after the main loop, 2 usage, 3 missing library or entry
// point, 4 no display.
int ShellMain(int argc, char** argv);
