#!/usr/bin/env python3
"""Time from a client's connection to the CONNECT request at the proxy, with an
earlier run's traffic log of a given size in the log's place.

    bench/old_log_connect.py [--size BYTES] [--rounds N] NAME=quorvel-relay ...

For every round and build (interleaved): writes an old log of --size bytes
(4 GiB by default, real blocks, left in the page cache as a run just before
would leave it), starts `quorvel-relay --listen --log` against a stand-in
proxy on loopback that only records when the request line arrives, connects
once, and prints the milliseconds until the CONNECT request came. Also checks
that the file kept its inode and, once the relay has ended, holds only this
run's log. Loopback only; the stand-in never connects anywhere.
"""
import argparse, os, socket, statistics, subprocess, sys, tempfile, time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_old_log(path, size):
    block = b"SERVER> " + b"x" * (1024 * 1024 - 10) + b"\r\n"
    with open(path, "wb") as f:
        left = size
        while left > 0:
            left -= f.write(block[: min(left, len(block))])
    os.chmod(path, 0o600)


def one(relay, log, size):
    write_old_log(log, size)
    inode = os.stat(log).st_ino
    proxy = socket.socket()
    proxy.bind(("127.0.0.1", 0))
    proxy.listen(1)
    pport = proxy.getsockname()[1]
    lport = free_port()
    p = subprocess.Popen([relay, "--listen", str(lport), "--proxy", f"127.0.0.1:{pport}",
                          "--to", "127.0.0.1:9", "--log", log],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(500):
            try:
                c = socket.create_connection(("127.0.0.1", lport), timeout=5)
                break
            except OSError:
                time.sleep(0.01)
        else:
            raise RuntimeError("relay did not listen")
        t0 = time.monotonic()
        proxy.settimeout(10)
        conn, _ = proxy.accept()
        conn.settimeout(10)
        got = b""
        while b"\r\n" not in got:
            part = conn.recv(4096)
            if not part:
                break
            got += part
        ms = (time.monotonic() - t0) * 1000
        if not got.startswith(b"CONNECT "):
            raise RuntimeError(f"no CONNECT request: {got[:40]!r}")
        c.close()
        conn.close()
    finally:
        p.terminate()
        p.wait(timeout=30)
        proxy.close()
    st = os.stat(log)
    ok = st.st_ino == inode and st.st_size < 4096
    os.unlink(log)
    return ms, ok, st.st_size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=4 << 30)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("builds", nargs="+")
    a = ap.parse_args()
    builds = [b.split("=", 1) for b in a.builds]
    work = tempfile.mkdtemp(prefix="oldlog.")
    times = {n: [] for n, _ in builds}
    for r in range(a.rounds):
        for name, relay in builds[r % len(builds):] + builds[: r % len(builds)]:
            ms, ok, size = one(relay, os.path.join(work, "debug.log"), a.size)
            times[name].append(ms)
            print(f"round {r + 1} {name}: {ms:.1f} ms to CONNECT; inode kept and "
                  f"old bytes gone: {'yes' if ok else 'NO'} (size after {size})", flush=True)
    print(f"\n| build | old log | median ms | min–max ms |\n|---|---|---|---|")
    for name, _ in builds:
        t = sorted(times[name])
        print(f"| {name} | {a.size / 2**30:g} GiB | {statistics.median(t):.1f} | {t[0]:.1f}–{t[-1]:.1f} |")
    os.rmdir(work)


if __name__ == "__main__":
    sys.exit(main())
