"""A syslog receiver on 127.0.0.1 that prints every message it gets (for scripts/run-agent.sh)."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "norvane", "e2e"))
import agent_harness  # noqa: E402


def main():
    port = int(sys.argv[1])
    agent_harness.SyslogReceiver(
        port=port, echo=lambda frame: print("receiver got: " + frame.decode("utf-8", "replace"), flush=True))
    print("receiver listening on 127.0.0.1:%d" % port, flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
