/*
 * Hands the arguments to UpdaterMain and returns its result as the exit status.
 */
#include "updater/daemon/updater_daemon.h"

int main(int argc, char** argv) { return UpdaterMain(argc, argv); }
