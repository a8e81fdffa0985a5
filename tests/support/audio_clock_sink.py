#!/usr/bin/env python3
"""A sound card with a steady clock for the audio end-to-end tests.

SDL's "disk" driver writes each device buffer to a file and then sleeps for
the buffer's length in whole milliseconds; how long the sleep really takes
depends on the host, so the recorded "device" runs a percent or more off
real time and the program's resampler (built for the small drift of real
sound cards) overflows or starves. Pointed at this script's FIFO with
SDL_DISKAUDIODELAY=0, the driver instead blocks on the FIFO, and this reader
takes frames at exactly RATE per second of the monotonic clock, as a card's
DMA would: a late wake-up takes the frames it owes at the next one, so a
busy host changes only when frames are taken, not how many.

usage: audio_clock_sink.py FIFO OUT RATE MAX_SECONDS
Writes what it took to OUT (raw 16-bit stereo, as the driver wrote it).
Ends when the writer closes the FIFO, or after MAX_SECONDS.
"""
import fcntl
import os
import select
import sys
import time

F_SETPIPE_SZ = 1031
TICK = 0.002          # seconds between reads
MAX_OWED = 0.1        # a stall longer than this is lost time, not caught up


def main():
    if len(sys.argv) != 5:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    fifo, out_path, rate, max_seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    deadline = time.monotonic() + max_seconds
    # Non-blocking open: the program may fail before it opens its device.
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        # The smallest pipe (one page, 1024 frames) keeps the driver's lead
        # over this clock to one device buffer.
        fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)
    except OSError:
        pass
    poller = select.poll()
    poller.register(fd, select.POLLIN | select.POLLHUP)
    out = open(out_path, "wb")
    t0 = None
    taken = 0        # bytes
    pending = b""    # bytes read past a frame boundary
    connected = False
    while time.monotonic() < deadline:
        now = time.monotonic()
        if t0 is None:
            events = poller.poll(50)
            if not events:
                continue
            chunk = os.read(fd, 4)
            if not chunk:
                if connected:
                    break
                time.sleep(0.02)  # no writer yet
                continue
            connected = True
            t0 = now
            pending = chunk
            continue
        owed = int((now - t0) * rate) * 4 - taken
        if owed > MAX_OWED * rate * 4:
            t0 = now - taken / 4 / rate - MAX_OWED
            owed = int(MAX_OWED * rate) * 4
        closed = False
        while owed > 0:
            if pending:
                piece, pending = pending[:owed], pending[owed:]
            else:
                try:
                    piece = os.read(fd, owed)
                except BlockingIOError:
                    break
                if not piece:
                    closed = True
                    break
            out.write(piece)
            taken += len(piece)
            owed -= len(piece)
        if closed:
            break
        time.sleep(TICK)
    out.close()
    os.close(fd)


if __name__ == "__main__":
    main()
