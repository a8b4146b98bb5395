"""Wall time of the code scanner on a pandas and scikit-learn script (bench/scanner_workload.py:
shop data of ~200,000 orders cleaned, joined, grouped, turned into features, split, and two
models fitted and evaluated), in one run of three ways:

- untraced: the script's text compiled and executed as the scanner executes it;
- scanner: `DebuggerCodeScanner.scan_code` on the same text, after one warm-up scan;
- Python tracer: a plain `sys.settrace` tracer written in Python that captures the same values
  (data frames, arrays and models returned into the user's code, the names holding them, and
  the data each model is fitted on) the way the scanner finds them.

    .venv/bin/python bench/bench_code_scanner.py [rounds] [rows]

The scanner's start-up (building the scanner, which walks the library folders once per process,
and its first scan, which analyses the capture types) is reported apart from the steady state.
Each way runs `rounds` times, interleaved, and the best time counts. Both tracers must capture the
same named values; the script's results must equal the untraced run's. Peak memory (traced Python
allocations) of each way is taken in a separate pass, so that tracing does not slow the timed one.
Linear algebra runs on one thread in all three ways.
"""

import os

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

import pathlib
import re
import sys
import threading
import time
import tracemalloc
import warnings

import numpy as np
import pandas as pd

WORKLOAD = pathlib.Path(__file__).with_name("scanner_workload.py")


def prepared_text(rows):
    text = WORKLOAD.read_text()
    return re.sub(r"^ROWS = .*$", f"ROWS = {rows}", text, count=1, flags=re.M)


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


# --- the run -------------------------------------------------------------------------------------


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    warnings.simplefilter("ignore")

    from tamrix_helmsy.engine.entities.scanner import DataStateFactory
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner

    text = prepared_text(rows)
    # The text exactly as the scanner runs it: magic lines commented out, a last `pass`.
    code = compile(text + " \npass", "<string>", "exec", dont_inherit=True)

    started = time.perf_counter()
    scanner = DebuggerCodeScanner()
    built = time.perf_counter() - started
    started = time.perf_counter()
    first = scanner.scan_code(text)
    first_scan = time.perf_counter() - started
    assert first.scan_errors is None, first.scan_errors

    data_types = tuple(DataStateFactory.registered_types())
    skip_paths = scanner.MODULE_PATHS_TO_SKIP

    def untraced():
        namespace = {"__name__": "__main__"}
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

    best = {"untraced": float("inf"), "scanner": float("inf"), "python tracer": float("inf")}
    results = {}
    for _ in range(rounds):
        for name, way in (("untraced", untraced), ("scanner", scanned),
                          ("python tracer", python_traced)):
            started = time.perf_counter()
            results[name] = way()
            best[name] = min(best[name], time.perf_counter() - started)

    plain = outcome(results["untraced"])
    scan_namespace, scan_result = results["scanner"]
    python_namespace, python_tracer = results["python tracer"]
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
    for name, way in (("untraced", untraced), ("scanner", scanned),
                      ("python tracer", python_traced)):
        tracemalloc.start()
        way()
        peaks[name] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()

    mib = 1024 * 1024
    print(f"workload: {len(text.splitlines())} lines, {rows} orders; best of {rounds} rounds")
    print(f"scanner start-up: built in {built:.2f} s (library folder walk), first scan "
          f"{first_scan:.2f} s (steady scan {best['scanner']:.2f} s)")
    for name in ("untraced", "scanner", "python tracer"):
        print(f"{name:>14}: {best[name]:7.2f} s   peak {peaks[name] / mib:8.1f} MiB")
    print(f"scanner / untraced:      {best['scanner'] / best['untraced']:.2f}  (goal at most 1.7)")
    print(f"scanner / python tracer: {best['scanner'] / best['python tracer']:.2f}")
    print(f"same values captured: {len(captured)} named data frames, arrays and models; "
          f"models fitted on {scanner_training(scan_result)}")


if __name__ == "__main__":
    main()
