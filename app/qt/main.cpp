// Entry point of the Linux program.
#include "app/startup.h"

int main(int argc, char** argv) { fuelcard::run_monitor(argc, argv); }
