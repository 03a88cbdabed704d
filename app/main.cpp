// Entry point of the Linux program.
#include "app/main_window.h"

int main(int argc, char** argv) { fuelcard::run_monitor(argc, argv); }
