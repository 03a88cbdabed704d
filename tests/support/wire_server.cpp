// The loopback routes as a program, for the Windows tests under Wine: binds
// a free port on 127.0.0.1, prints it as its first stdout line and serves
// until it is killed.
#include <unistd.h>

#include <cstdio>

#include "test_support/loopback_routes.h"

int main() {
  fuelcard::test_support::RecordingServer server(fuelcard::test_support::loopback_reply);
  if (server.port() == 0) return 1;
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  for (;;) ::pause();
}
