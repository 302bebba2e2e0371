/*
 * Passes the command line to EngineMain and exits with its result.
 */
#include "core/vlm_main.hpp"

int main(int argc, char** argv) { return EngineMain(argc, argv); }
