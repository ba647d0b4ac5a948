// kelcon: the HSM's text-mode management console.
#include "console.h"

int main(int argc, char** argv) { return kelcon::RunConsole(argc, argv); }
