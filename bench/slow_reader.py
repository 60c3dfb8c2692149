#!/usr/bin/env python3
"""Resident memory of the relay while a client reads slowly.

Downloads BYTES through a relay that is already listening (the benchmark kit's
destination protocol: "GET N"), reading at RATE bytes per second, and samples
the relay's VmRSS from /proc. A relay without flow control grows by about what
the proxy sends faster than the client takes; a bounded one stays flat.

usage: slow_reader.py RELAY_PORT RELAY_PID [BYTES] [RATE] [PREAMBLE]

PREAMBLE is "http" (the listening relay's greeting and the proxy's answer come
first, up to an empty line) or "none" (a stdio relay behind bench/stdio_listen).
"""
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    total = int(sys.argv[3]) if len(sys.argv) > 3 else 1 << 30
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 20e6
    preamble = sys.argv[5] if len(sys.argv) > 5 else "http"
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    pre = b"" if preamble == "http" else b"\r\n\r\n"
    while b"\r\n\r\n" not in pre:  # greeting + proxy answer end with an empty line
        part = s.recv(4096)
        if not part:
            sys.exit("relay closed before the preamble ended")
        pre += part
    s.sendall(b"GET %d\n" % total)
    buf = pre.split(b"\r\n\r\n", 1)[1]
    while b"OK\n" not in buf:
        buf += s.recv(4096)
    got = len(buf) - buf.index(b"OK\n") - 3
    base = rss_kib(pid)
    peak = base
    start = time.monotonic()
    deadline = start + total / rate * 1.5 + 60
    while got < total and time.monotonic() < deadline:
        due = start + got / rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        data = s.recv(min(65536, total - got))
        if not data:
            break
        got += len(data)
        peak = max(peak, rss_kib(pid))
    s.close()
    secs = time.monotonic() - start
    status = "ok" if got == total else "short"
    print(f"RESULT status={status} bytes={got} secs={secs:.1f} rate_MBps={got / secs / 1e6:.1f} "
          f"rss_start_kib={base} rss_peak_kib={peak} growth_kib={peak - base}")


if __name__ == "__main__":
    main()
