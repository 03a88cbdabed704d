#!/usr/bin/env bash
# Runs a command while a loopback server runs: with_server.sh SERVER COMMAND...
# The server prints its port on its first stdout line; the command finds it in
# FUELCARD_TEST_PORT. The server is stopped when the command ends.
set -euo pipefail
server=$1
shift
coproc SERVER { exec "$server"; }
server_pid=$SERVER_PID
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
read -r -t 10 port <&"${SERVER[0]}"
export FUELCARD_TEST_PORT=$port
"$@"
