// qlix: the command-line device bridge.
#include "main/entry.h"

int main(int argc, char** argv) { return qlix_lib::main_entry(argc, argv); }
