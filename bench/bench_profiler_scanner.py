"""Wall time and peak memory of the profile-hook scan back end against the untraced script and
the trace back end, in one run, on the code scanner's workload (bench/scanner_workload.py: shop
data of ~200,000 orders with text, nullable and category columns cleaned, joined, grouped,
turned into features, split, and models fitted and evaluated):

- untraced: the script's text compiled and executed as the scanners execute it;
- tracer: `DebuggerCodeScanner.scan_code` (the trace back end), source text to scan result;
- profiler: `ProfilerScannerImplementation.scan` with the same library folders and user-code
  cache, source text to scan result.

One warm-up scan of each back end comes first (the source analysis of a new text is paid once
per process). Every way must compute the script's own results exactly as the untraced run; the
states each back end captured are counted. Peak memory (traced Python allocations) is taken in a
separate pass.

    .venv/bin/python bench/bench_profiler_scanner.py [rounds] [rows]

Goal: the profiler at most 1.5x the untraced run and faster than the tracer.
"""

import os
import sys
import time
import tracemalloc
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from bench_code_scanner import outcome, prepared_text, scanner_captures  # noqa: E402


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    warnings.simplefilter("ignore")

    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner
    from tamrix_helmsy.engine.implementations.scanner.profiler_scanner import (
        ProfilerScannerImplementation,
    )

    text = prepared_text(rows)
    prepared = text + " \npass"
    code = compile(prepared, "<string>", "exec", dont_inherit=True)
    scanner = DebuggerCodeScanner()
    profiler = ProfilerScannerImplementation(
        skip_module_paths=scanner.MODULE_PATHS_TO_SKIP, user_code_cache=scanner.user_code_cache)

    def untraced():
        namespace = {"__name__": "__main__"}
        exec(code, namespace)
        return namespace, None

    def traced():
        namespace = {"__name__": "__main__"}
        result = scanner.scan_code(text, scan_globals=namespace)
        assert result.scan_errors is None, result.scan_errors
        return namespace, result

    def profiled():
        namespace = {"__name__": "__main__"}
        return namespace, profiler.scan(prepared, scan_globals=namespace)

    ways = (("untraced", untraced), ("tracer", traced), ("profiler", profiled))
    traced()
    profiled()
    best = dict.fromkeys(name for name, _ in ways)
    outcomes = {}
    for _ in range(rounds):
        for name, way in ways:
            started = time.perf_counter()
            outcomes[name] = way()
            elapsed = time.perf_counter() - started
            best[name] = elapsed if best[name] is None else min(best[name], elapsed)

    plain = outcome(outcomes["untraced"][0])
    for name in ("tracer", "profiler"):
        assert outcome(outcomes[name][0]) == plain, f"the {name} run computed other results"

    peaks = {}
    for name, way in ways:
        tracemalloc.start()
        way()
        peaks[name] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()

    mib = 1024 * 1024
    load = os.getloadavg()[0]
    print(f"workload: {len(text.splitlines())} lines, {rows} orders; best of {rounds} rounds; "
          f"load average {load:.1f}")
    for name, _ in ways:
        result = outcomes[name][1]
        states = "" if result is None else (
            f"   {len(result.values)} states, {len(scanner_captures(result))} named data and "
            f"model values")
        print(f"{name:>9}: {best[name]:7.2f} s   peak {peaks[name] / mib:8.1f} MiB{states}")
    print(f"profiler / untraced: {best['profiler'] / best['untraced']:.2f}  (goal at most 1.5)")
    print(f"tracer / untraced:   {best['tracer'] / best['untraced']:.2f}")
    print(f"profiler / tracer:   {best['profiler'] / best['tracer']:.2f}  (goal below 1)")
    only_tracer = scanner_captures(outcomes["tracer"][1]) - scanner_captures(outcomes["profiler"][1])
    print(f"named by the tracer, not by the profiler: {sorted(only_tracer)}")


if __name__ == "__main__":
    main()
