#!/usr/bin/env python3
"""Debug commands per second on loopback while the title runs: "ping" (the IO
thread answers it) and a 256-byte "read_ram" (the emulation thread runs it),
from one client and from eight, one request per connection.

    loopback_bench.py --veldrun build/app/veldrun --image DISC.cue \
        [--game game.toml --bios openbios.bin] [--seconds 3]

The goal for read_ram is at least 1,000 a second with the title at full speed.
The title's scenes differ in how often the emulation thread reaches a poll,
so the rates are measured early in the run (read_ram first).
"""
import argparse
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "title"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from dbg_client import DebugClient, free_port  # noqa: E402
from title_e2e import Run  # noqa: E402

REQUESTS = {
    "read_ram": b'{"cmd":"read_ram","id":2,"addr":"0x80010000","len":256}\n',
    "ping": b'{"cmd":"ping","id":1}\n',
}


def one(port, line):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(line)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    return got.startswith(b"{")


def rate(port, line, clients, seconds):
    counts = [0] * clients
    failures = [0] * clients
    stop = time.monotonic() + seconds

    def worker(k):
        while time.monotonic() < stop:
            try:
                ok = one(port, line)
            except OSError:
                ok = False  # the title ended and the program with it
            if ok:
                counts[k] += 1
            else:
                failures[k] += 1

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / (time.monotonic() - start), sum(failures)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--veldrun", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--game")
    ap.add_argument("--bios")
    ap.add_argument("--seconds", type=float, default=3.0)
    a = ap.parse_args()
    port = free_port()
    run = Run(a.veldrun, a.image, extra=["--debug-port", str(port)], title=a)
    client = DebugClient(port=port)
    try:
        client.wait_listening(seconds=15)
        client.wait_frame_after(30, seconds=60, poll=0.01)
        for name, line in REQUESTS.items():
            for clients in (1, 8):
                per_s, failed = rate(port, line, clients, a.seconds)
                print("%-8s %d client%s: %8.0f commands/s%s" % (name, clients, "" if clients == 1 else "s", per_s,
                                                                 "  (%d failed)" % failed if failed else ""))
        print("frame at end: %d" % client.frame())
    except OSError as e:
        print("the program ended during the run (%s): the title finished; use fewer --seconds" % e)
    finally:
        try:
            client.quit()
        except OSError:
            pass
        run.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
