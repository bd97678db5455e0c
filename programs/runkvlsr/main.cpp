// runkvlsr: the listener program.
#include "programs/runkvlsr/listener_program.h"

int main(int argc, char **argv) { return zvo::programs::run_listener(argc, argv); }
