#!/usr/bin/env python3
"""Client of the debug and control server (standard library only).

One JSON line per connection; the server answers and closes (the protocol
and every command are in docs/debug-protocol.md). Scripts import
DebugClient; from a shell, a command and its arguments as key=value words:

    python3 tools/dbg_client.py --port 4370 read_ram addr=0x80010000 len=16
    python3 tools/dbg_client.py --port 4370 screenshot_file path=shot.png
    python3 tools/dbg_client.py --port 4370 '{"cmd":"frame"}'

A word whose value is a decimal number is sent as a number, anything else as
a string. The reply line is printed; the exit status is 1 when it is ok:false.
"""
import argparse
import json
import socket
import sys
import time

DEFAULT_PORT = 4370


class DebugError(Exception):
    """The server answered ok:false (or not at all)."""


def free_port():
    """A loopback TCP port free at the moment of asking."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The server's answer when the emulation thread did not take a request within
# its wait.
BUSY = "emu busy or frozen"


class DebugClient:
    def __init__(self, port=DEFAULT_PORT, host="127.0.0.1", timeout=40.0):
        self.host = host
        self.port = port
        self.timeout = timeout
        self._next_id = 1

    def raw(self, data):
        """Sends bytes as they are; returns every byte of the answer."""
        with socket.create_connection((self.host, self.port), timeout=self.timeout) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)  # nothing more follows; a line without newline ends here
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        return b"".join(chunks)

    def request(self, cmd, check=True, **args):
        """Runs one command; returns the reply object. Raises DebugError on ok:false when check."""
        req = {"cmd": cmd, "id": self._next_id}
        self._next_id += 1
        req.update(args)
        answer = self.raw((json.dumps(req) + "\n").encode())
        if not answer:
            raise DebugError("%s: connection closed without a reply" % cmd)
        reply = json.loads(answer.decode().split("\n", 1)[0])
        if check and not reply.get("ok"):
            raise DebugError("%s: %s" % (cmd, reply.get("error")))
        return reply

    def wait_listening(self, seconds=30.0):
        """Waits until the server answers ping (the IO thread answers it itself)."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                return self.request("ping")
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def frame(self):
        return self.request("frame")["frame"]

    def wait_frame_after(self, frame, seconds=30.0, poll=0.02):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                now = self.frame()
            except DebugError as e:
                # A frame that takes the server's whole wait (a busy machine)
                # is slow, not frozen: ask again until the deadline.
                if BUSY not in str(e):
                    raise
                continue
            if now > frame:
                return now
            time.sleep(poll)
        raise DebugError("frame did not advance past %d" % frame)

    def registers(self):
        return self.request("get_registers")

    def read_ram(self, addr, length=1):
        reply = self.request("read_ram", addr="0x%08X" % addr, len=length)
        return bytes.fromhex(reply["hex"])

    def write_ram(self, addr, value):
        self.request("write_ram", addr="0x%08X" % addr, val="0x%X" % (value & 0xFF))

    def mem_words(self, addr, count=16):
        reply = self.request("mem_words", addr="0x%08X" % addr, count=count)
        return [int(w, 16) for w in reply["words"]]

    def screenshot_file(self, path=None):
        args = {"path": path} if path else {}
        return self.request("screenshot_file", **args)

    def quit(self):
        return self.request("quit", check=False)


def request_line(words):
    """The request line of a command and key=value words (or one JSON line as it is)."""
    if len(words) == 1 and words[0].lstrip().startswith("{"):
        return words[0]
    req = {"cmd": words[0]}
    for w in words[1:]:
        key, eq, value = w.partition("=")
        if not eq or not key:
            raise ValueError("argument %r is not key=value" % w)
        req[key] = int(value) if value.lstrip("-").isdigit() else value
    return json.dumps(req)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=DEFAULT_PORT)
    ap.add_argument("words", nargs="+", help="command name and key=value arguments, or one JSON request line")
    a = ap.parse_args()
    try:
        line = request_line(a.words)
    except ValueError as e:
        ap.error(str(e))
    answer = DebugClient(a.port).raw((line + "\n").encode()).decode(errors="replace")
    sys.stdout.write(answer)
    try:
        return 0 if json.loads(answer.split("\n", 1)[0]).get("ok") else 1
    except ValueError:
        return 1


if __name__ == "__main__":
    sys.exit(main())
