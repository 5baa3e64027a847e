#!/usr/bin/env python3
"""Mixed load of blocks, unblocks, listings and replacements against the agent, for bench/run.sh.

Usage: mixed_load.py PORT KEY CLIENTS SECONDS PUT_INTERVAL SEED

How the final contents stay knowable while 64 clients change the same two sets at once:

- Each client owns a disjoint range of networks (PER_CLIENT of them, IPv4 /24s and IPv6 /64s
  alternating, spaced so that no two are adjacent and nft never has a reason to merge them).
  It blocks only networks of its range that it does not know to be present, and unblocks only
  ones it knows to be present (deleting an absent element is an nft error, not a no-op). Its
  requests are sequential, so the order in which they took effect is the order of their
  answers, and no other client's request touches its networks: its model of its own range after
  an answered request is exact.
- A replacement (PUT) flushes both sets, so it does touch every range. One designated client
  (client 0) sends one every PUT_INTERVAL seconds, always of the same known list: RESERVED
  networks that no client owns, plus the first KEPT networks of every client's range. To order
  it against every other change without asking the agent, the load holds a writer-preferring
  read-write lock: every other request runs under the read lock (many at once), the replacement
  under the write lock (alone). When the replacement is answered, every client's model is reset
  to "present iff in the replacement list" before any client may go on.
- Listings also run under the read lock, so a client can check its own range in each listing
  against its model: nothing it owns can change while it waits for its own listing.
- A request that fails (an HTTP status other than 200, or no answer) leaves its networks
  unknown: a block of two families is two nft runs, so it may have half happened. Unknown
  networks are allowed to be present or absent at the end, are only ever blocked again (which
  makes them known), and are counted. A failed replacement makes everything unknown.

At the end the two sets are read with `nft -j list set`: every known network must be present
exactly when its model says so, and nothing outside the ranges and the reserved list may be
there. Prints key=value lines: per kind "ops" (count, rate, median and 99th percentile latency of
the request itself, lock waits left out), "errors", "listings" (listings whose own range
disagreed with the model), "drain" (how long each replacement waited for the requests in flight
to be answered: the other clients stand still meanwhile, which lowers every rate) and
"expected" (yes/no with counts).
"""
import http.client
import ipaddress
import json
import random
import subprocess
import sys
import threading
import time

PER_CLIENT = 32
KEPT = 4
RESERVED = 256
TABLE = ["bridge", "vyn_firewall"]
SETS = ["smtp_blocked_v4", "smtp_blocked_v6"]


def client_net(c, i):
    if i % 2 == 0:
        return ipaddress.ip_network(f"10.{c}.{i}.0/24")
    return ipaddress.ip_network(f"2001:db8:{c:x}:{i:x}::/64")


def reserved_net(k):
    if k % 2 == 0:
        return ipaddress.ip_network(f"172.16.{k}.0/24")
    return ipaddress.ip_network(f"2001:db8:ffff:{k:x}::/64")


class RWLock:
    """Writer-preferring, so that the replacement is not starved by a stream of readers."""

    def __init__(self):
        self.cond = threading.Condition()
        self.readers = 0
        self.writer = False
        self.waiting = 0

    def acquire_read(self):
        with self.cond:
            while self.writer or self.waiting:
                self.cond.wait()
            self.readers += 1

    def release_read(self):
        with self.cond:
            self.readers -= 1
            if self.readers == 0:
                self.cond.notify_all()

    def acquire_write(self):
        with self.cond:
            self.waiting += 1
            while self.writer or self.readers:
                self.cond.wait()
            self.waiting -= 1
            self.writer = True

    def release_write(self):
        with self.cond:
            self.writer = False
            self.cond.notify_all()


PRESENT, ABSENT, UNKNOWN = "present", "absent", "unknown"


class Load:
    def __init__(self, port, key, clients, seconds, put_interval, seed):
        self.port, self.key = port, key
        self.clients, self.seconds, self.put_interval = clients, seconds, put_interval
        self.seed = seed
        self.lock = RWLock()
        self.stats_lock = threading.Lock()
        self.lat = {k: [] for k in ("block", "unblock", "list", "replace")}
        self.errors = {k: 0 for k in self.lat}
        self.error_samples = []
        self.bad_listings = 0
        self.drains = []
        self.nets = [[client_net(c, i) for i in range(PER_CLIENT)] for c in range(clients)]
        self.model = [[ABSENT] * PER_CLIENT for _ in range(clients)]
        self.reserved = [reserved_net(k) for k in range(RESERVED)]
        self.reserved_state = ABSENT
        self.put_body = json.dumps({"cidrs": [str(n) for n in self.reserved] + [
            str(self.nets[c][i]) for c in range(clients) for i in range(KEPT)]})
        self.start = self.deadline = 0.0

    def record(self, kind, seconds, ok, what=""):
        with self.stats_lock:
            if ok:
                self.lat[kind].append(seconds)
            else:
                self.errors[kind] += 1
                if len(self.error_samples) < 5:
                    self.error_samples.append(f"{kind}: {what}"[:200])

    def request(self, conn, method, body):
        path = "/api/smtp/blocked" if method in ("GET", "PUT") else "/api/smtp/block"
        headers = {"Authorization": f"Bearer {self.key}"}
        if body is not None:
            headers["Content-Type"] = "application/json"
        conn[0].request(method, path, body=body, headers=headers)
        resp = conn[0].getresponse()
        return resp.status, resp.read()

    def timed(self, conn, kind, method, body):
        t0 = time.monotonic()
        try:
            status, data = self.request(conn, method, body)
        except (OSError, http.client.HTTPException) as e:
            conn[0].close()
            conn[0] = self.connect()
            self.record(kind, 0, False, repr(e))
            return None
        elapsed = time.monotonic() - t0
        if status != 200:
            self.record(kind, elapsed, False, f"{status} {data[:150]!r}")
            return None
        self.record(kind, elapsed, True)
        return data

    def connect(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=300)

    def replace(self, conn):
        t0 = time.monotonic()
        self.lock.acquire_write()
        self.drains.append(time.monotonic() - t0)
        try:
            ok = self.timed(conn, "replace", "PUT", self.put_body) is not None
            for c in range(self.clients):
                for i in range(PER_CLIENT):
                    self.model[c][i] = (PRESENT if i < KEPT else ABSENT) if ok else UNKNOWN
            self.reserved_state = PRESENT if ok else UNKNOWN
        finally:
            self.lock.release_write()

    def change(self, conn, c, rng, kind):
        model = self.model[c]
        if kind == "block":
            pool = [i for i in range(PER_CLIENT) if model[i] != PRESENT]
        else:
            pool = [i for i in range(PER_CLIENT) if model[i] == PRESENT]
        if not pool:
            return False
        picked = rng.sample(pool, min(len(pool), rng.randint(1, 4)))
        body = json.dumps({"cidrs": [str(self.nets[c][i]) for i in picked]})
        ok = self.timed(conn, kind, "POST" if kind == "block" else "DELETE", body) is not None
        for i in picked:
            model[i] = (PRESENT if kind == "block" else ABSENT) if ok else UNKNOWN
        return True

    def listing(self, conn, c):
        data = self.timed(conn, "list", "GET", None)
        if data is None:
            return
        listed = set(ipaddress.ip_network(s) for s in (json.loads(data)["cidrs"] or []))
        for i, net in enumerate(self.nets[c]):
            state = self.model[c][i]
            if state != UNKNOWN and (net in listed) != (state == PRESENT):
                with self.stats_lock:
                    self.bad_listings += 1
                return

    def client(self, c, barrier):
        rng = random.Random(self.seed * 1000 + c)
        conn = [self.connect()]
        next_put = None
        barrier.wait()
        if c == 0:
            next_put = self.start + self.put_interval / 2
        while time.monotonic() < self.deadline:
            if next_put is not None and time.monotonic() >= next_put:
                self.replace(conn)
                next_put += self.put_interval
                continue
            r = rng.random()
            self.lock.acquire_read()
            try:
                if r < 0.2:
                    self.listing(conn, c)
                else:
                    kind = "block" if r < 0.6 else "unblock"
                    if not self.change(conn, c, rng, kind):
                        self.change(conn, c, rng, "unblock" if kind == "block" else "block")
            finally:
                self.lock.release_read()
        conn[0].close()

    def run(self):
        barrier = threading.Barrier(self.clients + 1)
        threads = [threading.Thread(target=self.client, args=(c, barrier), daemon=True)
                   for c in range(self.clients)]
        for t in threads:
            t.start()
        self.start = time.monotonic()
        self.deadline = self.start + self.seconds
        barrier.wait()
        for t in threads:
            t.join()
        return time.monotonic() - self.start

    def check(self):
        actual, odd = set(), []
        for name in SETS:
            out = subprocess.run(["nft", "-j", "list", "set", *TABLE, name], check=True,
                                 capture_output=True, text=True).stdout
            for item in json.loads(out)["nftables"]:
                for e in item.get("set", {}).get("elem", []):
                    if isinstance(e, str):
                        actual.add(ipaddress.ip_network(e))
                    elif isinstance(e, dict) and "prefix" in e:
                        p = e["prefix"]
                        actual.add(ipaddress.ip_network(f"{p['addr']}/{p['len']}"))
                    else:
                        odd.append(e)
        expected, unknown = set(), set()
        for c in range(self.clients):
            for i, net in enumerate(self.nets[c]):
                {PRESENT: expected, UNKNOWN: unknown}.get(self.model[c][i], set()).add(net)
        {PRESENT: expected, UNKNOWN: unknown}.get(self.reserved_state, set()).update(self.reserved)
        missing = expected - actual
        extra = actual - expected - unknown
        ok = not missing and not extra and not odd
        return (f"{'yes' if ok else 'no'} ({len(actual)} networks listed by nft, {len(expected)} "
                f"expected, {len(missing)} missing, {len(extra) + len(odd)} unexpected, "
                f"{len(unknown)} left unknown by failed requests)")


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def main():
    port, key, clients, seconds, put_interval, seed = sys.argv[1:7]
    load = Load(int(port), key, int(clients), float(seconds), float(put_interval), int(seed))
    wall = load.run()
    for kind, lat in load.lat.items():
        print(f"ops_{kind}={len(lat)} ok, {len(lat) / wall:.1f}/s, median "
              f"{pct(lat, 50) * 1000:.1f} ms, p99 {pct(lat, 99) * 1000:.1f} ms")
    total = sum(load.errors.values())
    detail = ", ".join(f"{k} {v}" for k, v in load.errors.items() if v)
    print(f"errors={total}{' (' + detail + ')' if detail else ''}")
    for sample in load.error_samples:
        print(f"error: {sample}", file=sys.stderr)
    print(f"listings={load.bad_listings}")
    print(f"drain=median {pct(load.drains, 50) * 1000:.0f} ms, "
          f"max {max(load.drains, default=0) * 1000:.0f} ms")
    print(f"wall={wall:.1f}")
    print(f"expected={load.check()}")


if __name__ == "__main__":
    main()
