#!/usr/bin/env bash
# Runs the agent in console mode on a local demo: it follows build/demo/logs/*.log, to which this script
# appends a line every second, and sends each line as an RFC 5424 message over TCP to a small receiver on a
# loopback port that prints what arrives. Stop with Q or Ctrl-C.
# Builds the agent first when build/ has none. Environment: BUILD_DIR (default build), NORVANE_DEMO_PORT
# (default 5514).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${BUILD_DIR:-build}"
program="$build_dir/norvane/daemon/norvane"
if [ ! -x "$program" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" --target norvane
fi

demo="$build_dir/demo"
mkdir -p "$demo/data" "$demo/log" "$demo/logs"
logs="$(cd "$demo/logs" && pwd)"
port="${NORVANE_DEMO_PORT:-5514}"
sed -e "s|@LOGS@|$logs|" -e "s|@PORT@|$port|" scripts/demo/norvane.ini >"$demo/data/norvane.ini"

# The agent follows a file that is there at its first start from its end, so the writer waits until this
# start of the agent has taken up the demo section ("Subscribed to channel <demo>." in a log file written
# since) before it writes: the receiver then shows every line from 1.
start_mark="$demo/.agent-started"
touch "$start_mark"
subscribed() {
  find "$demo/log" -name '*.log' -newer "$start_mark" -exec grep -q "Subscribed to channel <demo>\." {} \; \
    -print 2>/dev/null | grep -q .
}

python3 -u scripts/demo/receiver.py "$port" &
receiver=$!
(
  until subscribed; do
    sleep 0.2
  done
  i=0
  while true; do
    i=$((i + 1))
    echo "$(date '+%Y-%m-%dT%H:%M:%S%z') demo-app[$$]: demo line number $i" >>"$logs/demo.log"
    sleep 1
  done
) &
writer=$!
trap 'kill "$receiver" "$writer" 2>/dev/null || true' EXIT

echo "Agent log: $demo/log; configuration: $demo/data/norvane.ini. Press Q (or Ctrl-C) to stop."
"$program" --console --datadir "$demo/data" --logdir "$demo/log"
