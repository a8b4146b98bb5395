"""Daemon round trips from a pyzmq peer, each beside a plain baseline in the same run.

1. `ping`: median and p99 of 1,000 round trips to the daemon (console script, XPUB/SUB on
   loopback) against a bare pyzmq echo with the same socket types. Goal: median within 2x.
2. `scan` of a generated 200-line pandas script: time to `df_lineage` and to
   `recommendations`, against `scan_code` plus the JSON lineage of the same script run in a
   process of its own. Goal: within 1.2x to `df_lineage`.

Peak memory is each process's resident high-water mark (VmHWM). Both sides of each pair must
give the same result (the pong; the lineage's labels and edge count).

    python bench/daemon_roundtrip.py [--pings 1000] [--rounds 5] [--lines 200]
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import zmq

ECHO = textwrap.dedent("""
    import sys, zmq
    context = zmq.Context()
    publisher = context.socket(zmq.XPUB)
    publisher.bind("tcp://127.0.0.1:" + sys.argv[1])
    publisher.recv()
    subscriber = context.socket(zmq.SUB)
    subscriber.connect("tcp://127.0.0.1:" + sys.argv[2])
    subscriber.setsockopt_string(zmq.SUBSCRIBE, "")
    poller = zmq.Poller()
    poller.register(subscriber, zmq.POLLIN)
    publisher.send_json({"type": "pong", "result": None})
    while True:
        if dict(poller.poll(1000)).get(subscriber):
            message = subscriber.recv_json()
            if message.get("action") == "exit":
                break
            publisher.send_json({"type": "pong", "result": None})
    publisher.close(linger=0)
    subscriber.close(linger=0)
    context.term()
""")

BASELINE_SCAN = textwrap.dedent("""
    import json, sys, time
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner
    path = sys.argv[1]
    source = open(path).read()
    scanner = DebuggerCodeScanner()
    for command in sys.stdin:  # one scan per line, so the rounds interleave with the daemon's
        start = time.perf_counter()
        result = scanner.scan_code(source, scan_globals={"__file__": path})
        lineage = result.create_full_lineage_graph(graph_format="json")
        elapsed = time.perf_counter() - start
        hwm = [l for l in open("/proc/self/status") if l.startswith("VmHWM")][0].split()[1]
        print(json.dumps({"time": elapsed, "lineage": lineage, "hwm_kb": int(hwm)}), flush=True)
""")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hwm_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(next(l for l in status if l.startswith("VmHWM")).split()[1])


class Peer:
    def __init__(self, command, env, publish_port, subscribe_port):
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.context = zmq.Context()
        self.sub = self.context.socket(zmq.SUB)
        self.sub.connect(f"tcp://127.0.0.1:{publish_port}")
        self.sub.setsockopt_string(zmq.SUBSCRIBE, "")
        self.pub = self.context.socket(zmq.PUB)
        self.pub.bind(f"tcp://127.0.0.1:{subscribe_port}")
        pongs = 0
        while pongs < 2:
            self.pub.send_json({"action": "ping"})
            if self.sub.poll(300) and self.sub.recv_json()["type"] == "pong":
                pongs += 1
        while self.sub.poll(300):
            self.sub.recv()

    def request(self, message, *reply_types):
        """Seconds from sending until each reply type arrived, and the replies."""
        start = time.perf_counter()
        self.pub.send_json(message)
        times, replies = {}, {}
        while len(times) < len(reply_types):
            reply = self.sub.recv_json()
            if reply["type"] in reply_types and reply["type"] not in times:
                times[reply["type"]] = time.perf_counter() - start
                replies[reply["type"]] = reply
        return times, replies

    def close(self):
        peak = hwm_kb(self.process.pid)
        self.pub.send_json({"action": "exit"})
        self.process.wait(60)
        self.sub.close(linger=0)
        self.pub.close(linger=0)
        self.context.term()
        return peak


def generated_script(lines):
    body = ["import numpy as np", "import pandas as pd", "rng = np.random.default_rng(0)",
            "df = pd.DataFrame({'a': rng.normal(size=2000), 'b': rng.normal(size=2000),",
            "                   'k': rng.choice(['x', 'y', 'z'], 2000)})"]
    i = 0
    while len(body) < lines:
        if i % 10 == 9:
            body.append(f"part{i} = df[df['a'] > {i / 100:.2f}].copy()")
        elif i % 10 == 5:
            body.append(f"agg{i} = df.groupby('k')['c{i - 1}'].mean().reset_index()")
        else:
            body.append(f"df['c{i}'] = df['a'] * {i} + df['b']")
        i += 1
    return "\n".join(body) + "\n"


def labels(lineage_text):
    """The named values of a lineage, its node count and its edge count. Labels of unnamed
    intermediate values show one of the expressions that made them, which may differ between
    runs, so only identifiers are compared."""
    graph = json.loads(lineage_text)
    objects = graph.get("objects", [])
    named = sorted(o.get("label", "") for o in objects if o.get("label", "").isidentifier())
    return named, len(objects), len(graph.get("edges", []))


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pings", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--lines", type=int, default=200)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = s.getsockname()[1]
        env = dict(os.environ, XDG_DATA_HOME=f"{tmp}/data", XDG_CONFIG_HOME=f"{tmp}/config",
                   TAMRIX_DSN=f"sqlite:///{tmp}/engine.db",
                   TAMRIX_HELMSY_DSN=f"sqlite:///{tmp}/library.db",
                   TAMRIX_DASHBOARD_URL=f"http://127.0.0.1:{closed}", TAMRIX_LLM_ENABLED="0")
        daemon = os.path.join(os.path.dirname(sys.executable), "tamrix-helmsy-daemon")

        p1, s1, p2, s2 = free_port(), free_port(), free_port(), free_port()
        echo = Peer([sys.executable, "-c", ECHO, str(p1), str(s1)], env, p1, s1)
        served = Peer([daemon, "--publish-port", str(p2), "--subscribe-port", str(s2)], env, p2, s2)

        def pings(peer):
            times = []
            for _ in range(args.pings):
                elapsed, replies = peer.request({"action": "ping"}, "pong")
                assert replies["pong"] == {"type": "pong", "result": None}
                times.append(elapsed["pong"])
            return times

        echo_times, daemon_times = pings(echo), pings(served)
        echo_peak = echo.close()
        em, dm = statistics.median(echo_times), statistics.median(daemon_times)
        print(f"ping x{args.pings}: bare echo median {em * 1e6:.0f} us p99 "
              f"{percentile(echo_times, 0.99) * 1e6:.0f} us (peak RSS {echo_peak / 1024:.0f} MiB)")
        print(f"               daemon    median {dm * 1e6:.0f} us p99 "
              f"{percentile(daemon_times, 0.99) * 1e6:.0f} us   ratio {dm / em:.2f}x "
              f"(goal <= 2x)")

        script = os.path.join(tmp, "generated_pipeline.py")
        with open(script, "w") as f:
            f.write(generated_script(args.lines))
        in_process = subprocess.Popen([sys.executable, "-c", BASELINE_SCAN, script], env=env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True)

        def baseline_round():
            in_process.stdin.write("scan\n")
            in_process.stdin.flush()
            return json.loads(in_process.stdout.readline())

        request = {"action": "scan", "path": {"file": script}}
        baseline_round()  # warm-up, as the daemon's first scan builds its services
        served.request(request, "df_lineage", "recommendations")
        # The machine may be shared: rounds alternate so both sides see the same load.
        to_lineage, to_recommendations, lineage, baseline_times = [], [], None, []
        for _ in range(args.rounds):
            baseline = baseline_round()
            baseline_times.append(baseline["time"])
            elapsed, replies = served.request(request, "df_lineage", "recommendations")
            to_lineage.append(elapsed["df_lineage"])
            to_recommendations.append(elapsed["recommendations"])
            lineage = replies["df_lineage"]["result"]
        daemon_peak = served.close()
        in_process.stdin.close()
        in_process.wait(60)
        assert labels(lineage) == labels(baseline["lineage"]), (labels(lineage),
                                                                labels(baseline["lineage"]))

        base, lin, rec = (statistics.median(baseline_times), statistics.median(to_lineage),
                          statistics.median(to_recommendations))
        _, count, edges = labels(lineage)
        print(f"scan of {args.lines} lines ({count} lineage nodes, {edges} edges), median of "
              f"{args.rounds}:")
        print(f"  in-process scan_code + JSON lineage {base * 1e3:.1f} ms "
              f"(peak RSS {baseline['hwm_kb'] / 1024:.0f} MiB)")
        print(f"  daemon to df_lineage {lin * 1e3:.1f} ms  ratio {lin / base:.2f}x (goal <= 1.2x); "
              f"to recommendations {rec * 1e3:.1f} ms  ratio {rec / base:.2f}x "
              f"(daemon peak RSS {daemon_peak / 1024:.0f} MiB)")


if __name__ == "__main__":
    main()
