"""Root-cause analysis through the daemon, beside the plain test runs it is made of.

A generated script reads 1,000,000 rows x 20 columns (a quarter text, nullable integers, floats
and booleans holding pd.NA, ordered and unordered categories with missing values, datetimes,
floats) and passes them through ten pandas steps; the third plants missing values in one
column. The daemon (console script, pyzmq peer on loopback) scans it, runs the recommended
missing-data test on the last frame, which fails and brings back a root-cause configuration,
and answers `rca` with `rca_result`.

Baseline, in a process of its own: the same script scanned in process, the same analysis run on
the library road to learn the (node, context) pairs it visits, then
`TamrixV1ContextAwareRunner.run` once per node test on each of those contexts (the test
configurations rewritten beforehand). The rounds of both sides alternate and the best of each
counts. Goal: the daemon's `rca` stage within 1.2x of the summed plain runs. Both sides must
find the same issues at the same frames and name the same root cause.

Peak memory is each process's resident high-water mark (VmHWM).

    python bench/rca_walk.py [--rows 1000000] [--rounds 3]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import pandas as pd
import zmq

from daemon_roundtrip import Peer, free_port

STEPS = textwrap.dedent("""\
    import pandas as pd
    df0 = pd.read_pickle(DATA)
    df1 = df0[df0["n2"] > -100.0]
    df2 = df1.sort_values("n3")
    df3 = df2.assign(n1=df2["n1"].where(df2["n0"] > 0.5))
    df4 = df3.rename(columns=str)
    df5 = df4.reset_index(drop=True)
    df6 = df5[df5["n4"] > -100.0]
    df7 = df6.copy()
    df8 = df7.sort_index()
    df9 = df8.head(len(df8))
    df10 = df9.reset_index(drop=True)
""")

BASELINE = textwrap.dedent("""
    import json, sys, time
    from tamrix_helmsy.engine.entities.rca_config import TamrixTestContext
    from tamrix_helmsy.engine.implementations import test_recommenders as rec
    from tamrix_helmsy.engine.implementations.rca import (TamrixLineageRCARunner,
                                                          TamrixRCARecommender)
    from tamrix_helmsy.engine.implementations.rca.rca_runner_helpers import (
        update_config_with_context)
    from tamrix_helmsy.engine.implementations.runners import TamrixV1ContextAwareRunner
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner
    from tamrix_helmsy.engine.test_pool import ConfigTestPool

    path = sys.argv[1]
    start = time.perf_counter()
    result = DebuggerCodeScanner().scan_code(open(path).read(), scan_globals={"__file__": path})
    scanned = time.perf_counter() - start
    classes = [getattr(rec, n) for n in rec.__all__ if n != "RecommenderRepository"]
    repository = rec.RecommenderRepository(recommenders=classes, test_pool_config=ConfigTestPool())
    state = next(s for s in result.candidate_test_states if "df10" in s.names)
    test = next(t for t in repository.recommend(state) if t.name == "scan_missing_data")
    outcome = TamrixV1ContextAwareRunner(result, TamrixRCARecommender()).run(test)
    config = outcome.rca_config

    start = time.perf_counter()
    rca = TamrixLineageRCARunner.run(config, TamrixTestContext.from_test(test, result), result)
    library = time.perf_counter() - start

    pool = {t.alias: t for t in ConfigTestPool().list_all_configs}
    planned = []
    for node, context in rca.results:
        for name in config.tests.nodes[node]:
            rewritten = update_config_with_context(pool[name], context)
            rewritten.parameters.update(config.tests.config[node].get(name, {}))
            planned.append((node, context, rewritten))
    runner = TamrixV1ContextAwareRunner(code_scan_results=result)
    print(json.dumps({"scan": scanned, "library_rca": library,
                      "features_text": rca.interpret_features()}), flush=True)
    for command in sys.stdin:  # one round of plain runs per line, between the daemon's rounds
        runs, elapsed = [], 0.0
        for node, context, rewritten in planned:
            start = time.perf_counter()
            run = runner.run(test_config=rewritten)
            elapsed += time.perf_counter() - start
            runs.append({"frame": context.dataset.name, "issues": run.number_of_issues(),
                         "features": sorted(run.get_results_features())})
        hwm = [l for l in open("/proc/self/status") if l.startswith("VmHWM")][0].split()[1]
        print(json.dumps({"time": elapsed, "runs": runs, "hwm_kb": int(hwm)}), flush=True)
""")


def mixed_frame(rows, seed=0):
    """Twenty columns of the kinds users load, with missing values in several of them."""
    rng = np.random.default_rng(seed)
    missing = lambda share: rng.random(rows) < share
    frame = {}
    words = np.array(["north", "south", "east", "west", "centre"], dtype=object)
    for i in range(4):
        frame[f"t{i}"] = words[rng.integers(0, len(words), rows)]
    sex = np.array(["female", "male"], dtype=object)[rng.integers(0, 2, rows)]
    sex[missing(0.05)] = None
    frame["t4"] = sex
    frame["i0"] = pd.array(rng.integers(0, 100, rows), dtype="Int64")
    frame["i0"][missing(0.1)] = pd.NA
    frame["i1"] = pd.array(rng.integers(-5, 5, rows), dtype="Int64")
    frame["f0"] = pd.array(rng.normal(0, 1, rows), dtype="Float64")
    frame["f0"][missing(0.1)] = pd.NA
    frame["b0"] = pd.array(rng.random(rows) < 0.5, dtype="boolean")
    frame["b0"][missing(0.05)] = pd.NA
    grades = pd.Categorical(rng.choice(["low", "mid", "high"], rows),
                            categories=["low", "mid", "high"], ordered=True)
    frame["c0"] = pd.Series(grades).mask(missing(0.05))
    frame["c1"] = pd.Series(pd.Categorical(rng.choice(["a", "b", "c", "d"], rows))).mask(
        missing(0.05))
    frame["d0"] = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 365, rows),
                                                                 unit="D")
    for i in range(8):
        frame[f"n{i}"] = rng.normal(0, 1, rows) * (10.0 ** (i - 2))
    frame["n0"] = rng.normal(0, 1, rows)
    return pd.DataFrame(frame)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        start = time.perf_counter()
        data = os.path.join(tmp, "customers.pkl")
        mixed_frame(args.rows).to_pickle(data)
        script = os.path.join(tmp, "pipeline.py")
        with open(script, "w") as f:
            f.write(f"DATA = {data!r}\n" + STEPS)
        print(f"data: {args.rows:,} rows x 20 columns written in "
              f"{time.perf_counter() - start:.1f} s")

        closed = free_port()  # nothing listens there: the dashboard is unreachable
        env = dict(os.environ, XDG_DATA_HOME=f"{tmp}/data", XDG_CONFIG_HOME=f"{tmp}/config",
                   TAMRIX_DSN=f"sqlite:///{tmp}/engine.db",
                   TAMRIX_HELMSY_DSN=f"sqlite:///{tmp}/library.db",
                   TAMRIX_DASHBOARD_URL=f"http://127.0.0.1:{closed}", TAMRIX_LLM_ENABLED="0")

        command = os.path.join(os.path.dirname(sys.executable), "tamrix-helmsy-daemon")
        publish_port, subscribe_port = free_port(), free_port()
        daemon = Peer([command, "--publish-port", str(publish_port), "--subscribe-port",
                       str(subscribe_port)], env, publish_port, subscribe_port)
        # A failure reply is not what a request waits for: give up instead of waiting forever.
        daemon.sub.setsockopt(zmq.RCVTIMEO, 900_000)
        # A first scan sets up the capture targets once per user; the walk is timed warm.
        warm_up = os.path.join(tmp, "warm_up.py")
        with open(warm_up, "w") as f:
            f.write("import pandas as pd\nframe = pd.DataFrame({'a': [1.0, None]})\n")
        daemon.request({"action": "scan", "path": {"file": warm_up}}, "recommendations")
        times, replies = daemon.request({"action": "scan", "path": {"file": script}},
                                        "df_lineage", "recommendations")
        record = max((r for r in replies["recommendations"]["result"]
                      if r["content"]["name"] == "scan_missing_data"),
                     key=lambda r: r["line_no"])
        tested, test_reply = daemon.request(
            {"action": "test", "test_id": record["test_id"], "path": script,
             "line_no": record["line_no"], "test_config": record["content"]}, "test_result")
        outcome = test_reply["test_result"]["result"]
        assert outcome["rca_config"] is not None, "the missing-data test found no issue"

        baseline = subprocess.Popen([sys.executable, "-c", BASELINE, script], env=env,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
        prepared = json.loads(baseline.stdout.readline())
        rca_times, plain_times = [], []
        for _ in range(args.rounds):  # interleaved, so both sides share the machine's load
            rca_time, rca_reply = daemon.request(
                {"action": "rca", "test_id": record["test_id"], "path": script,
                 "test_config": dict(record["content"]), "rca_config": outcome["rca_config"]},
                "rca_result")
            rca_times.append(rca_time["rca_result"])
            baseline.stdin.write("run\n")
            baseline.stdin.flush()
            plain = json.loads(baseline.stdout.readline())
            plain_times.append(plain["time"])
        baseline.stdin.close()
        baseline.wait(120)
        daemon_peak = daemon.close()
        findings = rca_reply["rca_result"]["result"]

    daemon_runs = [{"frame": key.split(" - ", 1)[1].split(",")[0].split(" = ")[1],
                    "issues": len(value["result"]["issues"]),
                    "features": sorted({i["feature"] for i in value["result"]["issues"]})}
                   for key, value in findings["result"].items()]
    # Each visited context runs its one node test, so the runs pair up in walk order.
    assert daemon_runs == plain["runs"], (daemon_runs, plain["runs"])
    assert findings["interpretation"].split(" \n\n")[1].startswith(prepared["features_text"])
    assert 'variable names "df3"' in prepared["features_text"]

    rca, plain_best = min(rca_times), min(plain_times)
    print(f"walk: {len(daemon_runs)} node tests, frames "
          f"{' <- '.join(r['frame'] for r in daemon_runs)}; root cause at df3 (line 5)")
    print(f"daemon   scan to df_lineage {times['df_lineage']:.1f} s, to recommendations "
          f"{times['recommendations']:.1f} s; test {tested['test_result']:.1f} s; "
          f"rca best of {args.rounds} {rca:.2f} s "
          f"({', '.join(f'{t:.2f}' for t in rca_times)}) (peak RSS {daemon_peak / 1024:.0f} MiB)")
    print(f"baseline scan {prepared['scan']:.1f} s; library rca {prepared['library_rca']:.2f} s; "
          f"plain runs best of {args.rounds} {plain_best:.2f} s "
          f"({', '.join(f'{t:.2f}' for t in plain_times)}) "
          f"(peak RSS {plain['hwm_kb'] / 1024:.0f} MiB)")
    print(f"rca stage / plain runs: {rca / plain_best:.2f}x (goal <= 1.2x)")


if __name__ == "__main__":
    main()
