#!/usr/bin/env python3
"""Attack figures of the agent tool server, run by bench/mcp_load.sh:

    python3 bench/mcp_attack.py URL TOKEN SERVER_PID [SECONDS [SET]]

For each scenario a pinger sends "ping" every 20 ms on a keep-alive
connection (reconnecting when the server closes it) while the attack runs,
and reports pings answered, their p50, p99 and worst, p99 as a ratio of the
undisturbed p99 measured first in the same run, the server's CPU time
during the scenario, and its RSS before the attack, its peak during it and
2 s after it ended.

SET "all" (the default): nothing (the floor); 16, 64 and 256 clients
trickling a request one byte a second (each reconnecting when cut off);
one client streaming header lines as fast as it can; 2,000 idle
connections (closed ones reopened every second); 8, 16 and 64 clients
pipelining requests without the token and never reading (each
reconnecting when cut off); 16 and 64 agents with the token, each with a
4 KiB receive buffer, sending 200 pipelined pings at a time and never
reading (a second pinger opens a fresh connection for each ping; the
largest kernel send queue and send buffer of the server's connections, by
ss, are reported); 256 clients sending a 2 MiB body without the token, all
but its last byte, then holding it (reconnecting when cut off); and, with
a pinger that never resends (a ping whose connection was closed is lost),
256 clients trickling without the token that reconnect the moment they are
cut off, and 256 clients with the token that send a head and hold its body
back, reconnecting the moment they are cut off, both at the connection cap
of a 1,024-file limit. During the idle flood the survey project is opened
through the "project_open" tool, which needs descriptors of its own.

SET "fd": the floor, then 2,000 idle connections with "project_open" tried
every second (for a server run with a low descriptor limit).
SET "pipeline": the floor, then 64 agents pipelining without reading.
SET "cap": the floor, then the two scenarios at the connection cap.
Loopback only; stdlib only.
"""
import json
import multiprocessing as mp
import os
import re
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time
from urllib.parse import urlparse

URL, TOKEN, PID = sys.argv[1], sys.argv[2], int(sys.argv[3])
SECONDS = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
SET = sys.argv[5] if len(sys.argv) > 5 else "all"
u = urlparse(URL)
HOST, PORT = u.hostname, u.port


def request(body):
    data = json.dumps(body).encode()
    return (
        f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nAuthorization: Bearer {TOKEN}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n"
    ).encode() + data


PING = request({"jsonrpc": "2.0", "id": 1, "method": "ping"})
TRICKLE_HEAD = f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nX-Slow: ".encode()
UNAUTHORISED_PING = (
    f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Type: application/json\r\n"
    f"Content-Length: 40\r\n\r\n"
).encode() + b'{"jsonrpc":"2.0","id":1,"method":"ping"}'


def cpu_seconds():
    with open(f"/proc/{PID}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def send_queues():
    """The largest send queue (bytes not yet taken by the client) and send
    buffer among the server's accepted connections (those still waiting to
    be accepted, which have no process, are left out), and their count."""
    out = subprocess.run(
        ["ss", "-Htmnp", "state", "established", f"( sport = :{PORT} )"],
        capture_output=True, text=True).stdout
    queue = buffer = count = 0
    accepted = False
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[0].isdigit():
            accepted = f"pid={PID}," in line
            if accepted:
                count += 1
                queue = max(queue, int(fields[1]))
        m = re.search(r"\btb(\d+)", line)
        if m and accepted:
            buffer = max(buffer, int(m.group(1)))
    return queue, buffer, count


def rss_kb():
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def connect(timeout=5.0):
    s = socket.create_connection((HOST, PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_reply(s):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        rest += chunk
    return int(head[9:12]), rest[:length]


def call(body, timeout=10.0):
    s = connect(timeout)
    try:
        s.sendall(request(body))
        return read_reply(s)
    finally:
        s.close()


def pinger(stop, out, resend=True, fresh=False):
    s = None
    sent = answered = 0
    lat = []
    while not stop.is_set():
        sent += 1
        if fresh and s is not None:
            s.close()
            s = None
        t0 = time.perf_counter()
        # A connection the server closed while idle: once more, unless a
        # closed connection counts as a lost ping.
        for attempt in (0, 1) if resend else (0,):
            try:
                if s is None:
                    s = connect()
                s.sendall(PING)
                status, _ = read_reply(s)
                if status == 200:
                    answered += 1
                    lat.append(time.perf_counter() - t0)
                break
            except (OSError, ConnectionError):
                if s is not None:
                    s.close()
                s = None
        time.sleep(0.02)
    if s is not None:
        s.close()
    out.update(sent=sent, answered=answered, lat=sorted(lat))


def byte_at(i):  # the head, then a header value that never ends
    return TRICKLE_HEAD[i:i + 1] if i < len(TRICKLE_HEAD) else b"a"


def trickle(n):

    def run(stop):
        conns = []  # [socket, bytes sent]
        while not stop.is_set():
            while len(conns) < n and not stop.is_set():
                try:
                    conns.append([connect(), 0])
                except OSError:
                    break
            alive = []
            for c in conns:
                try:
                    c[0].send(byte_at(c[1]))
                    c[1] += 1
                    alive.append(c)
                except OSError:
                    c[0].close()
            conns = alive
            stop.wait(1.0)
        for c in conns:
            c[0].close()

    return run


def eager(n, first, trickle):
    """n clients that send first as they connect, then (when trickle) one
    more byte of a header value that never ends each second, each replaced
    the moment the server closes it."""
    def run(stop):
        sel = selectors.DefaultSelector()
        sent = {}  # socket -> bytes sent

        def open_one():
            try:
                s = connect()
                s.setblocking(False)
                s.send(first)
                sent[s] = len(first)
                sel.register(s, selectors.EVENT_READ)
            except OSError:
                pass

        def drop(s):
            sel.unregister(s)
            del sent[s]
            s.close()

        next_tick = time.monotonic()
        while not stop.is_set():
            while len(sent) < n and not stop.is_set():
                before = len(sent)
                open_one()
                if len(sent) == before:
                    break
            for key, _ in sel.select(timeout=max(0.0, next_tick - time.monotonic())):
                try:
                    if key.fileobj.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                drop(key.fileobj)
            if time.monotonic() >= next_tick:
                next_tick += 1.0
                for s in list(sent) if trickle else ():
                    i = sent[s]
                    try:
                        s.send(byte_at(i))
                        sent[s] = i + 1
                    except OSError:
                        drop(s)
        for s in list(sent):
            s.close()

    return run


def trickle_eager(n):
    """n clients trickling a head without the token, a byte a second, each
    replaced the moment the server closes it."""
    return eager(n, TRICKLE_HEAD[:1], trickle=True)


def stalled_token(n):
    """n clients with the token that send a head declaring a body and hold
    the body back, each replaced the moment the server closes it."""
    return eager(n, (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
                     f"Authorization: Bearer {TOKEN}\r\nContent-Type: application/json\r\n"
                     f"Content-Length: 1000\r\n\r\n{{").encode(), trickle=False)


def in_threads(n, one):
    """An attack of n clients, each running one(stop) on a thread."""
    def run(stop):
        threads = [threading.Thread(target=one, args=(stop,)) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    return run


def pipeline(n, block, receive_buffer=None):
    """n clients sending block over and over and never reading (each
    reconnecting when cut off)."""
    def one(stop):
        while not stop.is_set():
            s = None
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                if receive_buffer:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
                s.settimeout(0.5)
                s.connect((HOST, PORT))
                view, at = memoryview(block), 0
                while not stop.is_set():
                    try:
                        at += s.send(view[at:])
                    except socket.timeout:
                        continue
                    if at == len(block):
                        at = 0
            except OSError:
                pass
            finally:
                if s is not None:
                    s.close()

    return in_threads(n, one)


def pipeline_unauthorised(n):
    """n clients pipelining pings without the token and never reading."""
    return pipeline(n, UNAUTHORISED_PING * 256)


def pipeline_token(n):
    """n agents with the token, each with a 4 KiB receive buffer, sending
    200 pipelined pings at a time and never reading."""
    return pipeline(n, PING * 200, receive_buffer=4096)


def stalled_bodies(n):
    """n clients sending a 2 MiB body without the token, all but its last
    byte, then holding the connection until the server closes it."""
    size = 2 * 1024 * 1024
    head = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {size}\r\n\r\n").encode()
    body = b"x" * (size - 1)

    def one(stop):
        while not stop.is_set():
            s = None
            try:
                s = connect(1.0)
                s.sendall(head)
                s.sendall(body)
                while not stop.is_set():  # hold it
                    try:
                        if not s.recv(65536):
                            break
                    except socket.timeout:
                        pass
            except OSError:
                pass
            finally:
                if s is not None:
                    s.close()
            stop.wait(0.05)

    return in_threads(n, one)


def header_stream(stop):
    line = b"X-Flood: " + b"y" * 100 + b"\r\n"
    block = line * 64
    while not stop.is_set():
        try:
            s = connect()
            s.sendall(f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n".encode())
            while not stop.is_set():
                s.sendall(block)
        except OSError:
            pass
        finally:
            s.close()


def idle(n, results, opens=1):
    def run(stop):
        conns = []
        tries = 0
        open_at = time.monotonic() + 3.0
        while not stop.is_set():
            alive = []
            for c in conns:
                try:
                    c.setblocking(False)
                    if c.recv(1) == b"":
                        c.close()
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    c.close()
                    continue
                alive.append(c)
            conns = alive
            while len(conns) < n and not stop.is_set():
                try:
                    conns.append(connect(1.0))
                except OSError:
                    break
            if tries < opens and time.monotonic() >= open_at:
                tries += 1
                open_at += 1.0
                project_result = {"held": len(conns)}
                try:
                    status, body = call(
                        {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                         "params": {"name": "project_open", "arguments": {"name": "Survey-Site"}}})
                    result = json.loads(body).get("result", {})
                    project_result["ok"] = status == 200 and result.get("isError") is False
                    project_result["text"] = f"status {status}: {body[:100]!r}"
                except (OSError, ConnectionError, ValueError) as e:
                    project_result["ok"] = False
                    project_result["text"] = str(e)
                results.put(project_result)
            stop.wait(1.0)
        for c in conns:
            c.close()

    return run


def attack_process(attack, stop):
    # The attack gets its own process: its sockets and loops must not slow
    # the pinger's measurement through the interpreter's lock.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    attack(stop)


def scenario(name, attack, floor_p99=None, resend=True, fresh_pinger=False, queues=False):
    rss_before = rss_kb()
    cpu_before = cpu_seconds()
    stop = mp.Event()
    attacker = mp.Process(target=attack_process, args=(attack, stop)) if attack else None
    if attacker:
        attacker.start()
        time.sleep(1.0)  # let the attack build up
    out = {}
    pinger_stop = threading.Event()
    p = threading.Thread(target=pinger, args=(pinger_stop, out, resend))
    p.start()
    fresh_out = {}
    if fresh_pinger:
        fp = threading.Thread(target=pinger, args=(pinger_stop, fresh_out, True, True))
        fp.start()
    rss_peak = rss_before
    queue = buffer = conns = 0
    end = time.monotonic() + SECONDS
    next_probe = time.monotonic()
    while time.monotonic() < end:
        rss_peak = max(rss_peak, rss_kb())
        if queues and time.monotonic() >= next_probe:
            next_probe += 0.5
            q, b, c = send_queues()
            queue, buffer, conns = max(queue, q), max(buffer, b), max(conns, c)
        time.sleep(0.1)
    pinger_stop.set()
    stop.set()
    p.join()
    if fresh_pinger:
        fp.join()
    cpu = cpu_seconds() - cpu_before
    if attacker:
        attacker.join()
    time.sleep(2.0)  # the sweep closes what is left and hands memory back
    rss_after = rss_kb()
    p50, p99, worst = figures(out["lat"])
    ratio = f"{p99 / floor_p99:5.2f}x" if floor_p99 else "  1.00x"
    print(f"{name:<34} pings {out['answered']:4d}/{out['sent']:<4d} p50 {p50:8.0f} us  "
          f"p99 {p99:8.0f} us ({ratio} idle)  worst {worst:8.0f} us  cpu {cpu:5.2f} s  "
          f"RSS {rss_before // 1024} -> peak "
          f"{rss_peak // 1024} (+{(rss_peak - rss_before) // 1024}) -> {rss_after // 1024} MB",
          flush=True)
    if fresh_pinger:
        f50, f99, fworst = figures(fresh_out["lat"])
        fratio = f"{f99 / floor_p99:5.2f}x" if floor_p99 else "  1.00x"
        print(f"{'  fresh connection per ping':<34} pings {fresh_out['answered']:4d}/"
              f"{fresh_out['sent']:<4d} p50 {f50:8.0f} us  p99 {f99:8.0f} us ({fratio} idle)  "
              f"worst {fworst:8.0f} us", flush=True)
    if queues:
        print(f"{'  server connections (ss)':<34} {conns} at most; largest send queue "
              f"{queue / 1024:.1f} KiB, largest send buffer {buffer / 1024:.0f} KiB", flush=True)
    return p99


def figures(lat):
    if not lat:
        return float("nan"), float("nan"), float("nan")
    return (lat[len(lat) // 2] * 1e6, lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1e6,
            lat[-1] * 1e6)


def project_opens(results):
    ok = total = 0
    held = 0
    failures = []
    while not results.empty():
        r = results.get()
        total += 1
        held = max(held, r.get("held", 0))
        if r.get("ok"):
            ok += 1
        else:
            failures.append(r.get("text", ""))
    return ok, total, held, failures


def main():
    mp.set_start_method("fork")
    floor = scenario("no attack (floor)", None)
    if SET == "fd":
        results = mp.Queue()
        opens = max(1, int(SECONDS) - 4)
        scenario("2000 idle connections", idle(2000, results, opens), floor)
        ok, total, held, failures = project_opens(results)
        print(f"project_open during the idle flood (up to {held} connections open): "
              f"ok {ok} of {total}" + "".join(f"\n  FAILED {f}" for f in failures), flush=True)
        return
    if SET == "pipeline":
        scenario("64 agents pipelining, never reading", pipeline_token(64), floor,
                 fresh_pinger=True, queues=True)
        return
    if SET == "cap":
        scenario("256 eager tricklers, no resend", trickle_eager(256), floor, resend=False)
        scenario("256 stalled with token, no resend", stalled_token(256), floor, resend=False)
        return
    for n in (16, 64, 256):
        scenario(f"{n} trickling clients", trickle(n), floor)
    scenario("one header stream", header_stream, floor)
    results = mp.Queue()
    scenario("2000 idle connections", idle(2000, results), floor)
    ok, total, held, failures = project_opens(results)
    print(f"project_open during the idle flood ({held} connections open): "
          f"{'ok' if ok == total and total else 'FAILED ' + ' / '.join(failures)}", flush=True)
    for n in (8, 16, 64):
        scenario(f"{n} pipelining, never reading", pipeline_unauthorised(n), floor)
    for n in (16, 64):
        scenario(f"{n} agents pipelining, never reading", pipeline_token(n), floor,
                 fresh_pinger=True, queues=True)
    scenario("256 stalled 2 MiB bodies", stalled_bodies(256), floor)
    scenario("256 eager tricklers, no resend", trickle_eager(256), floor, resend=False)
    scenario("256 stalled with token, no resend", stalled_token(256), floor, resend=False)


main()
