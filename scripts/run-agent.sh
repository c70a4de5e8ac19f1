#!/usr/bin/env bash
# Runs the agent in console mode on a local demo: it follows build/demo/logs/*.log, to which this script
# appends a line every second, and sends each line as an RFC 5424 message over TCP to a small receiver on a
# loopback port that prints what arrives. Stop with Q or Ctrl-C, or SIGINT or SIGTERM to this script; without
# a terminal (started with </dev/null, as a container or a service manager may start it) the agent runs on
# until one of the signals.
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

# The receiver, the writer and the agent run in the background so that a signal to this script (Ctrl-C,
# or SIGINT or SIGTERM sent to it alone) reaches the traps below at once: they stop the agent in order
# (SIGTERM, as Q does) and then end the receiver and the writer.
agent=""
receiver=""
writer=""
stop_requested=0
stop_agent() {
  stop_requested=1
  if [ -n "$agent" ]; then kill -TERM "$agent" 2>/dev/null || true; fi
}
end_helpers() {
  stop_agent
  if [ -n "$agent" ]; then wait "$agent" 2>/dev/null || true; fi
  for helper in $writer $receiver; do
    kill -TERM "$helper" 2>/dev/null || true
    wait "$helper" 2>/dev/null || true
  done
}
trap end_helpers EXIT
trap stop_agent INT TERM

python3 -u scripts/demo/receiver.py "$port" &
receiver=$!
(
  # The writer's pauses end at its TERM, so that nothing of it outlives the script.
  pause_pid=""
  trap 'if [ -n "$pause_pid" ]; then kill "$pause_pid" 2>/dev/null; wait "$pause_pid"; fi; exit 0' TERM
  pause() {
    sleep "$1" &
    pause_pid=$!
    wait "$pause_pid" || true
    pause_pid=""
  }
  until subscribed; do
    pause 0.2
  done
  i=0
  while true; do
    i=$((i + 1))
    echo "$(date '+%Y-%m-%dT%H:%M:%S%z') demo-app[$$]: demo line number $i" >>"$logs/demo.log"
    pause 1
  done
) &
writer=$!

echo "Agent log: $demo/log; configuration: $demo/data/norvane.ini. Press Q (or Ctrl-C) to stop."
[ "$stop_requested" = 0 ] || exit 0
# Standard input is handed on explicitly: a background command would otherwise read /dev/null. Without a
# terminal (or with no input at all) the agent runs until SIGINT or SIGTERM.
"$program" --console --datadir "$demo/data" --logdir "$demo/log" <&0 &
agent=$!
[ "$stop_requested" = 0 ] || stop_agent
# wait returns early when a trapped signal arrives; the agent's own exit status ends the script.
status=0
while :; do
  wait "$agent" && status=0 || status=$?
  kill -0 "$agent" 2>/dev/null || break
done
agent=""
exit "$status"
