// The program's entry point.
#include "core/session.h"

int main(int argc, char** argv) { return zot_main(argc, argv); }
