"""Daemon round trips from a pyzmq peer, each beside a plain baseline in the same run.

1. `ping`: median and p99 of 1,000 round trips to the daemon (console script, XPUB/SUB on
   loopback) against a bare pyzmq echo with the same socket types. Goal: median within 2x.
2. `scan` of a generated 200-line pandas script: time to `df_lineage` and to
   `recommendations`, against `scan_code` plus the JSON lineage of the same script run in a
   process of its own. Goal: within 1.2x to `df_lineage`.

3. A dashboard that accepts connections and never answers: median `ping` latency and warm
   `scan` latency (to `recommendations`) of a daemon reporting to it, against a daemon whose
   dashboard cannot be reached (its port is closed), alternating. Goal: within 1.1x.
4. Restart: seconds from killing the daemon's process (kill -9, as the out-of-memory killer
   does) to the next answered `ping`, beside the start of a bare interpreter and of one that
   imports the daemon. Goal: under 3 s plus the interpreter's start.
5. The scan deadline on the tracer: the scanner workload (bench/scanner_workload.py), timed by
   the script itself, scanned by a daemon under its time budget (the deadline armed, the
   supervisor told) against a daemon whose budget is off (TAMRIX_SCAN_TIMEOUT=0), two fresh
   daemons alternating. Goal: within 2%. (The check itself, one flag read per trace event,
   is in both: to time it, run bench/bench_code_scanner.py with this build and with one
   from before the check, and compare the scanner's times.)

The daemon runs under its supervisor (the console script); its peak memory is the serving
process's. Peak memory is each process's resident high-water mark (VmHWM). Both sides of each
pair must give the same result (the pong; the lineage's labels and edge count; the workload's
captured names).

    python bench/daemon_roundtrip.py [--pings 1000] [--rounds 5] [--lines 200] [--restarts 3]
                                     [--workload-rows 20000]
"""
import argparse
import json
import os
import pathlib
import re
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


SELF_TIMED = """
import time as _bench_time
_bench_started = _bench_time.perf_counter()
{body}
with open({out!r}, "w") as _bench_out:
    _bench_out.write(repr(_bench_time.perf_counter() - _bench_started))
"""



def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hwm_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(next(l for l in status if l.startswith("VmHWM")).split()[1])


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listing:
            return [int(child) for child in listing.read().split()]
    except FileNotFoundError:
        return []


class Peer:
    def __init__(self, command, env, publish_port, subscribe_port, log=None):
        out = open(log, "w") if log else subprocess.DEVNULL
        self.process = subprocess.Popen(command, env=env, stdout=out, stderr=subprocess.STDOUT)
        self.context = zmq.Context()
        self.sub = self.context.socket(zmq.SUB)
        self.sub.connect(f"tcp://127.0.0.1:{publish_port}")
        self.sub.setsockopt_string(zmq.SUBSCRIBE, "")
        self.pub = self.context.socket(zmq.PUB)
        self.pub.bind(f"tcp://127.0.0.1:{subscribe_port}")
        self.answered()
        self.peak_kb = 0

    def answered(self):
        """Pings until a ping is answered (a pong after the start-up pong), then drains."""
        pongs = 0
        while pongs < 2:
            self.pub.send_json({"action": "ping"})
            if self.sub.poll(300) and self.sub.recv_json()["type"] == "pong":
                pongs += 1
        while self.sub.poll(300):
            self.sub.recv()

    def serving_pid(self):
        """The process that serves: the supervisor's child, or the process itself."""
        return (children(self.process.pid) or [self.process.pid])[0]

    def kill_server(self):
        """Kills the serving process as the out-of-memory killer would; the time of the kill."""
        pid = self.serving_pid()
        self.peak_kb = max(self.peak_kb, hwm_kb(pid))
        os.kill(pid, 9)
        return time.perf_counter()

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
        peak = max(self.peak_kb, hwm_kb(self.serving_pid()))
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
    sys.stdout.reconfigure(line_buffering=True)
    parser = argparse.ArgumentParser()
    parser.add_argument("--pings", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--lines", type=int, default=200)
    parser.add_argument("--restarts", type=int, default=3)
    parser.add_argument("--workload-rows", type=int, default=20_000)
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

        def start_daemon(environment):
            publish, subscribe = free_port(), free_port()
            return Peer([daemon, "--publish-port", str(publish), "--subscribe-port",
                         str(subscribe)], environment, publish, subscribe,
                        log=os.environ.get("DAEMON_LOG") and f"{os.environ['DAEMON_LOG']}.{publish}")

        p1, s1 = free_port(), free_port()
        echo = Peer([sys.executable, "-c", ECHO, str(p1), str(s1)], env, p1, s1)
        served = start_daemon(env)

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
              f"to recommendations {rec * 1e3:.1f} ms  ratio {rec / base:.2f}x")

        # 3. A dashboard that takes connections and never answers, beside a closed port.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        quiet = start_daemon(dict(env, TAMRIX_DASHBOARD_URL="http://127.0.0.1:%d"
                                  % silent.getsockname()[1]))
        quiet.request(request, "df_lineage", "recommendations")  # builds its services
        block = max(1, args.pings // 5)
        ping_times = {"closed": [], "silent": []}
        scan_times = {"closed": [], "silent": []}
        for _ in range(5):
            for name, peer in (("closed", served), ("silent", quiet)):
                ping_times[name] += pings(peer)[:block]
        for _ in range(args.rounds):
            for name, peer in (("closed", served), ("silent", quiet)):
                elapsed, _ = peer.request(request, "df_lineage", "recommendations")
                scan_times[name].append(elapsed["recommendations"])
        pc, ps = (statistics.median(ping_times["closed"]), statistics.median(ping_times["silent"]))
        sc, ss = (statistics.median(scan_times["closed"]), statistics.median(scan_times["silent"]))
        print(f"silent dashboard (takes connections, never answers) against a closed port:")
        print(f"  ping median {ps * 1e6:.0f} us against {pc * 1e6:.0f} us   ratio {ps / pc:.2f}x "
              f"(goal <= 1.1x)")
        print(f"  warm scan to recommendations median {ss * 1e3:.1f} ms against "
              f"{sc * 1e3:.1f} ms   ratio {ss / sc:.2f}x (goal <= 1.1x)")
        quiet_peak = quiet.close()
        silent.close()

        # 4. From the death of the serving process to the next answered ping.
        restart_times = []
        for _ in range(args.restarts):
            killed = served.kill_server()
            served.answered()
            restart_times.append(time.perf_counter() - killed)

        def started(*command):
            begin = time.perf_counter()
            subprocess.run([sys.executable, *command], env=env, check=True)
            return time.perf_counter() - begin

        bare = min(started("-c", "pass") for _ in range(3))
        # What the daemon's start-up imports: its utilities (telemetry, the engine database's
        # records), pyzmq and python-dotenv.
        importing = min(started("-c", "import tamrix_helmsy.engine.daemons.full.daemon, "
                                      "tamrix_helmsy.engine.daemons.utils, zmq, dotenv")
                        for _ in range(3))
        restart = statistics.median(restart_times)
        print(f"restart: kill -9 of the serving process to the next answered ping, median of "
              f"{args.restarts}: {restart:.2f} s (all {', '.join(f'{t:.2f}' for t in restart_times)})")
        print(f"  a bare interpreter starts in {bare:.2f} s, one with the daemon's start-up "
              f"imports in {importing:.2f} s; restart beyond that {restart - importing:.2f} s "
              f"(goal < 3 s)")

        # 5. The scan deadline on the tracer: the workload under a budget against no budget,
        # each run timed by the script itself.
        workload = pathlib.Path(__file__).with_name("scanner_workload.py").read_text()
        workload = re.sub(r"^ROWS = .*$", f"ROWS = {args.workload_rows}", workload, count=1,
                          flags=re.M)
        timing = os.path.join(tmp, "workload_time.txt")
        timed = os.path.join(tmp, "timed_workload.py")
        with open(timed, "w") as f:
            f.write(SELF_TIMED.format(body=workload, out=timing))
        sides = {"budget": start_daemon(env),
                 "no budget": start_daemon(dict(env, TAMRIX_SCAN_TIMEOUT="0"))}

        def traced(peer):
            _, replies = peer.request({"action": "scan", "path": {"file": timed}},
                                      "df_lineage", "recommendations")
            assert replies["df_lineage"]["scan_error"] is None, replies["df_lineage"]
            with open(timing) as f:
                seconds = float(f.read())
            graph = json.loads(replies["df_lineage"]["result"])
            return seconds, sorted(o.get("label", "") for o in graph["objects"])

        for peer in sides.values():
            traced(peer)  # warm-up: the first scan of a process analyses the capture types
        workload_times = {name: [] for name in sides}
        captured = {}
        for _ in range(args.rounds):
            for name, peer in sides.items():
                seconds, captured[name] = traced(peer)
                workload_times[name].append(seconds)
        assert captured["budget"] == captured["no budget"], (
            sorted(set(captured["budget"]) ^ set(captured["no budget"])))
        workload_peaks = {name: peer.close() for name, peer in sides.items()}
        ba, bu = min(workload_times["budget"]), min(workload_times["no budget"])
        print(f"tracer workload ({args.workload_rows} orders, {len(captured['budget'])} lineage "
              f"nodes), traced run timed by the script, best of {args.rounds}:")
        print(f"  under the budget {ba:.3f} s (peak RSS {workload_peaks['budget'] / 1024:.0f} MiB) "
              f"against no budget {bu:.3f} s ({workload_peaks['no budget'] / 1024:.0f} MiB)   "
              f"ratio {ba / bu:.3f}x (goal <= 1.02x)")
        daemon_peak = served.close()
        print(f"daemon peak RSS {daemon_peak / 1024:.0f} MiB "
              f"(silent-dashboard daemon {quiet_peak / 1024:.0f} MiB)")


if __name__ == "__main__":
    main()
