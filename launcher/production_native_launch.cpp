/*
 * Program entry point that hands argc and argv unchanged to pnl::launcher::main.
 */
#include "launcher/main.hpp"

// Any value that call returns is dropped, and falling off main's end returns 0.
int main(int argc, char** argv) { pnl::launcher::main(argc, argv); }
