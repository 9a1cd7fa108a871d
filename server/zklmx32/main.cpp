// The multicast image server.
#include "server/ui/program_entry.h"

int main(int argc, char** argv) { return RunServerProgram(argc, argv); }
