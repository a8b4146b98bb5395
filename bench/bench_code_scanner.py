"""Time of the code scanner against the untraced script, in one run:

1. The workload (bench/scanner_workload.py: shop data of ~200,000 orders cleaned, joined,
   grouped, turned into features, split, and three models fitted and evaluated), and the same
   for its first, shorter version (bench/scanner_workload_short.py), four ways:
   - untraced: the script's text compiled and executed as the scanner executes it;
   - trace floor: the same under a C trace hook that does nothing but switch line events off
     in library frames, as the scanner does (bench/_trace_floor.py): the least any trace hook
     costs, since with one installed the interpreter runs every frame unspecialised;
   - scanner: `DebuggerCodeScanner.scan_code` on the same text, after one warm-up scan;
   - Python tracer: a plain `sys.settrace` tracer written in Python that captures the same
     values (data frames, arrays and models returned into the user's code, the names holding
     them, and the data each model is fitted on) the way the scanner finds them.
   Both tracers must capture the same named values; the script's results must equal the
   untraced run's. Peak memory (traced Python allocations) of each way is taken in a separate
   pass, so that tracing does not slow the timed one.
2. Python-level loops, untraced, under the trace floor and scanned: a helper that scores 16,000
   rows of 20 values in a loop (list comprehensions around a plain function), the same loop
   appending a row to a data frame every 1,000 rows, and a function that only counts (every
   event a line event that captures nothing). The events each script offers a tracer (calls,
   lines, returns of every frame) are counted once with a counting trace function, and the
   scanner's extra time is reported per event; the scripts' results must equal the untraced
   runs'.
3. Start-up: building the scanner (it walks the library folders once per process), the first
   source analysis of the process (astroid builds the imported libraries to infer the capture
   targets), and the first scan; a profile of the first analysis, in a fresh process, tells
   where its time goes.

    .venv/bin/python bench/bench_code_scanner.py [rounds] [rows]

Each way runs `rounds` times, interleaved; the best CPU time (of the process, all threads) is the
one compared, and the best wall time is shown beside it. Linear algebra runs on one thread in
all ways.
"""

import os

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

import pathlib
import re
import subprocess
import sys
import threading
import time
import tracemalloc
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _trace_floor import trace_floor  # noqa: E402

WORKLOADS = (
    ("workload", pathlib.Path(__file__).with_name("scanner_workload.py")),
    ("first, shorter workload", pathlib.Path(__file__).with_name("scanner_workload_short.py")),
)


def prepared_text(path, rows):
    text = path.read_text()
    return re.sub(r"^ROWS = .*$", f"ROWS = {rows}", text, count=1, flags=re.M)


class Best:
    """The best CPU time (process time, all threads) and the best wall time of each way."""

    def __init__(self, names):
        self.cpu = dict.fromkeys(names, float("inf"))
        self.wall = dict.fromkeys(names, float("inf"))

    def timed(self, name, way):
        wall, cpu = time.perf_counter(), time.process_time()
        out = way()
        self.cpu[name] = min(self.cpu[name], time.process_time() - cpu)
        self.wall[name] = min(self.wall[name], time.perf_counter() - wall)
        return out

    def ratio(self, name, base):
        return self.cpu[name] / self.cpu[base]

    def show(self, name, peak=None):
        memory = f"   peak {peak / (1024 * 1024):8.1f} MiB" if peak is not None else ""
        return f"{name:>14}: cpu {self.cpu[name]:7.3f} s   wall {self.wall[name]:7.3f} s{memory}"


# --- the plain Python tracer ---------------------------------------------------------------------


class PythonTracer:
    """The same capture written as a Python trace function: values of a captured kind returned
    into user code (a library's data frame, a user function's result, a model whose constructor
    or fit returns into user code) are recorded, named after the user frames' locals that hold
    them at line events, and a model's fit records the data it is given. Library frames keep a
    local trace for their return events, with their line events switched off."""

    MODEL_METHODS = ("fit", "predict", "evaluate")

    def __init__(self, data_types, skip_paths):
        self.data_types = data_types
        self.skip = tuple(path.rstrip("/") + "/" for path in skip_paths)
        self.user_files = {}
        self.values = {}  # id of the value -> (value, set of names)
        self.training = {}  # id of the model -> id of its training data

    def is_user(self, frame):
        name = frame.f_code.co_filename
        if name == "<string>":
            spec = frame.f_globals.get("__spec__")
            name = spec.origin if spec is not None else name
        answer = self.user_files.get(name)
        if answer is None:
            answer = not (name.startswith("<frozen") or name.startswith("/tmp/")
                          or name.startswith(self.skip))
            self.user_files[name] = answer
        return answer

    @staticmethod
    def is_model(value):
        return (not isinstance(value, type) and getattr(value, "fit", None) is not None
                and getattr(value, "predict", None) is not None)

    def captured(self, value):
        return isinstance(value, self.data_types) or self.is_model(value)

    def record(self, value):
        self.values.setdefault(id(value), (value, set()))

    def global_trace(self, frame, event, arg):
        code = frame.f_code
        if code.co_name in self.MODEL_METHODS:
            local = frame.f_locals
            model = local.get("self")
            if model is not None and self.is_model(model):
                features = local.get("x") if local.get("x") is not None else local.get("X")
                if isinstance(features, self.data_types):
                    self.record(features)
                    if code.co_name == "fit":
                        self.training[id(model)] = id(features)
        if not self.is_user(frame):
            frame.f_trace_lines = False
        return self.local_trace

    def local_trace(self, frame, event, arg):
        if event == "line":
            if frame.f_code.co_name != "<lambda>":
                for name, value in frame.f_locals.items():
                    entry = self.values.get(id(value))
                    if entry is not None and entry[0] is value:
                        entry[1].add(name)
        elif event == "return":
            caller = frame.f_back
            if caller is not None and self.is_user(caller):
                if arg is None:
                    arg = frame.f_locals.get("self")
                work = [arg]
                while work:
                    value = work.pop()
                    if value is None:
                        continue
                    if self.captured(value):
                        self.record(value)
                    elif isinstance(value, (list, tuple)):
                        work.extend(value)
        return self.local_trace

    def run(self, code, namespace):
        sys.settrace(self.global_trace)
        threading.settrace(self.global_trace)
        try:
            exec(code, namespace)
        finally:
            sys.settrace(None)
            threading.settrace(None)

    def captures(self):
        named = set()
        for value, names in self.values.values():
            kind = "data" if isinstance(value, self.data_types) else "model"
            named.update((name, kind) for name in names if name.isidentifier())
        return named

    def model_training(self):
        out = {}
        for model_id, data_id in self.training.items():
            model_names = self.values.get(model_id, (None, set()))[1]
            data_names = self.values.get(data_id, (None, set()))[1]
            for name in model_names:
                out[name] = frozenset(data_names)
        return out


# --- what the scanner captured -------------------------------------------------------------------


def scanner_captures(result):
    from tamrix_helmsy.engine.entities.scanner import AbstractDataState, ModelState

    named = set()
    for state in result.values:
        if isinstance(state, AbstractDataState):
            kind = "data"
        elif isinstance(state, ModelState):
            kind = "model"
        else:
            continue
        named.update((name, kind) for name in state.names if name.isidentifier())
    return named


def scanner_training(result):
    out = {}
    for model in result.get_models():
        data = model.training_dataset
        for name in model.names:
            out[name] = frozenset(data.names) if data is not None else frozenset()
    return out


def outcome(namespace):
    """The script's own results, to check that every way computed the same."""
    report = namespace["report"]
    return report.round(10).to_dict("records"), namespace["best"], list(namespace["top_features"].index)


# --- Python-level loops ---------------------------------------------------------------------------

# The row scorer and its rows, as a data scientist writes them.
SCORING = """
def score_row(values):
    score = 0.0
    for v in values:
        score += v * 0.5 if v > 0 else v * 0.1
    return score
rows = [[(i * 7 + j) % 13 - 6 for j in range(20)] for i in range(16000)]
"""

LOOP = SCORING + """scores = [score_row(r) for r in rows]
"""

# The same loop appending one row to a data frame every 1,000 rows.
LOOP_WITH_FRAME = "import pandas as pd" + SCORING + """frame = pd.DataFrame({"row": [], "score": []})
scores = []
for i, r in enumerate(rows):
    s = score_row(r)
    scores.append(s)
    if i % 1000 == 0:
        frame = pd.concat([frame, pd.DataFrame({"row": [i], "score": [s]})], ignore_index=True)
"""

# Nothing but line events that capture nothing, in a function frame.
COUNT = """
def count(n):
    total = 0
    for i in range(n):
        total += i
    return total
counted = count(400_000)
"""

# title, source, the script's results, goal (scanner / untraced at most, or None)
LOOPS = (
    ("scoring loop", LOOP, lambda ns: ns["scores"], "scanner / untraced at most 5"),
    ("loop with data frame", LOOP_WITH_FRAME,
     lambda ns: (ns["scores"], ns["frame"].to_dict("list")), None),
    ("counting function", COUNT, lambda ns: ns["counted"], "at most 1 us per line event"),
)


def count_events(code):
    """Calls, lines and returns of every frame of one untraced run: the events a trace function
    with line events everywhere receives."""
    counts = {"call": 0, "line": 0, "return": 0}

    def trace(frame, event, arg):
        if event in counts:
            counts[event] += 1
        return trace

    sys.settrace(trace)
    try:
        exec(code, {"__name__": "__main__"})
    finally:
        sys.settrace(None)
    return counts


def run_loops(scanner, rounds):
    print("\nPython-level loops (best of %d rounds, CPU time):" % rounds)
    for title, text, results_of, goal in LOOPS:
        code = compile(text + " \npass", "<string>", "exec", dont_inherit=True)

        def untraced():
            namespace = {"__name__": "__main__"}
            exec(code, namespace)
            return namespace, None

        def floor():
            namespace = {"__name__": "__main__"}
            with trace_floor():
                exec(code, namespace)
            return namespace, None

        def scanned():
            namespace = {"__name__": "__main__"}
            result = scanner.scan_code(text, scan_globals=namespace)
            assert result.scan_errors is None, result.scan_errors
            return namespace, result

        scanned()  # the source analysis of a new text is paid once
        ways = (("untraced", untraced), ("trace floor", floor), ("scanner", scanned))
        best = Best([name for name, _ in ways])
        outcomes = {}
        for _ in range(rounds):
            for name, way in ways:
                outcomes[name] = best.timed(name, way)
        for name in ("trace floor", "scanner"):
            assert results_of(outcomes[name][0]) == results_of(outcomes["untraced"][0]), (
                f"{title}: the {name} run computed other results")
        peaks = {}
        for name, way in ways:
            tracemalloc.start()
            way()
            peaks[name] = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
        events = count_events(code)
        total = sum(events.values())
        extra = best.cpu["scanner"] - best.cpu["untraced"]
        own = best.cpu["scanner"] - best.cpu["trace floor"]
        result = outcomes["scanner"][1]
        print(f"  {title}: {events['line']} line, {events['call']} call and {events['return']} "
              f"return events; {len(result.values)} states captured ({sorted(result.list_states())})")
        for name, _ in ways:
            print("  " + best.show(name, peaks[name]))
        print(f"  scanner / untraced: {best.ratio('scanner', 'untraced'):.2f}   trace floor / "
              f"untraced: {best.ratio('trace floor', 'untraced'):.2f}   scanner / trace floor: "
              f"{best.ratio('scanner', 'trace floor'):.2f}")
        print(f"  extra time per event {extra / total * 1e6:.3f} us, per line event "
              f"{extra / events['line'] * 1e6:.3f} us (if all of it were line events); above the "
              f"trace floor {own / events['line'] * 1e6:.3f} us per line event")
        if goal:
            print(f"  goal: {goal}")


# --- start-up -------------------------------------------------------------------------------------

PROFILE_FIRST_ANALYSIS = r"""
import cProfile, pstats, sys, time, warnings
warnings.simplefilter("ignore")
text = sys.stdin.read()
from tamrix_helmsy.engine.implementations.scanner import AstParser
profile = cProfile.Profile()
profile.enable()
AstParser(text)
profile.disable()
stats = pstats.Stats(profile).stats
groups = {}
def group(path, name):
    if "/astroid/" in path:
        if any(part in path for part in ("/manager.py", "/builder.py", "/rebuilder.py",
                                         "/raw_building.py", "/modutils.py", "/interpreter/")):
            return "astroid: finding and building the imported modules"
        if "/brain/" in path:
            return "astroid: brain plug-ins (library-specific transforms)"
        return "astroid: inference and node walks"
    if "tamrix_helmsy" in path or path.startswith("<"):
        return "the scanner's own analysis (native) and builtins"
    if "/ast.py" in path or "/tokenize.py" in path or "compile" in name:
        return "Python's parser"
    return "other Python code (yaml, typing, importlib, ...)"
for (path, line, name), (cc, nc, tottime, cumtime, callers) in stats.items():
    key = group(path, name)
    groups[key] = groups.get(key, 0.0) + tottime
total = sum(groups.values())
for key, value in sorted(groups.items(), key=lambda item: -item[1]):
    print(f"    {value:7.2f} s  {100 * value / total:5.1f} %  {key}")
"""

FIRST_SCAN = r"""
import sys, time, warnings
warnings.simplefilter("ignore")
text = sys.stdin.read()
started = time.perf_counter()
from tamrix_helmsy.engine.implementations.scanner import AstParser, DebuggerCodeScanner
imported = time.perf_counter() - started
started = time.perf_counter()
scanner = DebuggerCodeScanner()
built = time.perf_counter() - started
started = time.perf_counter()
AstParser(text)
analysed = time.perf_counter() - started
started = time.perf_counter()
AstParser(text)
again = time.perf_counter() - started
started = time.perf_counter()
result = scanner.scan_code(text)
scanned = time.perf_counter() - started
assert result.scan_errors is None, result.scan_errors
started = time.perf_counter()
result = scanner.scan_code(text)
rescanned = time.perf_counter() - started
print(imported, built, analysed, again, scanned, rescanned)
"""


def fresh_process(script, text):
    done = subprocess.run([sys.executable, "-c", script], input=text, capture_output=True,
                          text=True, check=True, env=dict(os.environ))
    return done.stdout


def report_start_up(text):
    imported, built, analysed, again, scanned, rescanned = map(
        float, fresh_process(FIRST_SCAN, text).split())
    print("\nstart-up in a fresh process:")
    print(f"  import of the scanner package:          {imported:7.2f} s")
    print(f"  building the scanner (library walk):    {built:7.2f} s")
    print(f"  first source analysis (AstParser):      {analysed:7.2f} s")
    print(f"  the same analysis again (astroid warm): {again:7.2f} s")
    print(f"  first scan after it:                    {scanned:7.2f} s")
    print(f"  the same scan again (analysis kept):    {rescanned:7.2f} s")
    print("  where the first analysis spends its time (profiled, own time per group):")
    print(fresh_process(PROFILE_FIRST_ANALYSIS, text), end="")


# --- the run -------------------------------------------------------------------------------------


def run_workload(scanner, title, text, rounds, rows):
    from tamrix_helmsy.engine.entities.scanner import DataStateFactory

    # The text exactly as the scanner runs it: magic lines commented out, a last `pass`.
    code = compile(text + " \npass", "<string>", "exec", dont_inherit=True)

    first = scanner.scan_code(text)
    assert first.scan_errors is None, first.scan_errors

    data_types = tuple(DataStateFactory.registered_types())
    skip_paths = scanner.MODULE_PATHS_TO_SKIP

    def untraced():
        namespace = {"__name__": "__main__"}
        exec(code, namespace)
        return namespace

    def floor():
        namespace = {"__name__": "__main__"}
        with trace_floor():
            exec(code, namespace)
        return namespace

    def scanned():
        namespace = {"__name__": "__main__"}
        result = scanner.scan_code(text, scan_globals=namespace)
        assert result.scan_errors is None, result.scan_errors
        return namespace, result

    def python_traced():
        namespace = {"__name__": "__main__"}
        tracer = PythonTracer(data_types, skip_paths)
        tracer.run(code, namespace)
        return namespace, tracer

    ways = (("untraced", untraced), ("trace floor", floor), ("scanner", scanned),
            ("python tracer", python_traced))
    best = Best([name for name, _ in ways])
    results = {}
    for _ in range(rounds):
        for name, way in ways:
            results[name] = best.timed(name, way)

    plain = outcome(results["untraced"])
    scan_namespace, scan_result = results["scanner"]
    python_namespace, python_tracer = results["python tracer"]
    assert outcome(results["trace floor"]) == plain, "the run under the floor computed other results"
    assert outcome(scan_namespace) == plain, "the scanned run computed other results"
    assert outcome(python_namespace) == plain, "the Python-traced run computed other results"
    captured = scanner_captures(scan_result)
    expected = python_tracer.captures()
    if captured != expected:
        print("captured by the scanner only:", sorted(captured - expected))
        print("captured by the Python tracer only:", sorted(expected - captured))
        raise SystemExit("the two tracers captured different values")
    assert scanner_training(scan_result) == python_tracer.model_training(), (
        scanner_training(scan_result), python_tracer.model_training())

    peaks = {}
    for name, way in ways:
        tracemalloc.start()
        way()
        peaks[name] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()

    print(f"\n{title}: {len(text.splitlines())} lines, {rows} orders; best of {rounds} rounds")
    for name, _ in ways:
        print(best.show(name, peaks[name]))
    print(f"scanner / untraced:       {best.ratio('scanner', 'untraced'):.2f}  (goal at most 1.5; "
          f"wall {best.wall['scanner'] / best.wall['untraced']:.2f})")
    print(f"trace floor / untraced:   {best.ratio('trace floor', 'untraced'):.2f}  (any trace hook)")
    print(f"scanner / trace floor:    {best.ratio('scanner', 'trace floor'):.2f}")
    print(f"scanner / python tracer:  {best.ratio('scanner', 'python tracer'):.2f}")
    print(f"same values captured: {len(captured)} named data frames, arrays and models; "
          f"models fitted on {scanner_training(scan_result)}")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    warnings.simplefilter("ignore")

    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner

    scanner = DebuggerCodeScanner()
    for title, path in WORKLOADS:
        run_workload(scanner, title, prepared_text(path, rows), rounds, rows)

    run_loops(scanner, rounds)
    report_start_up(prepared_text(WORKLOADS[0][1], rows))


if __name__ == "__main__":
    main()
