"""The code-fix pipeline from a captured script to the fixed source, over pydantic-ai's real
OpenAI client and a fake service on loopback that answers every request after a delay.

A generated script makes eight frames with missing values (a quarter text, nullable integers
and floats holding pd.NA, a category column with missing values, floats) and derives twelve
frames from them: four frames get one derived frame, four get two. The script is scanned in
process, the missing-data test runs on each derived frame (twelve failures), the root-cause
analysis of each ends on the frame the missing values came from (eight datasets, four of them
reached by two tests). Then `run_agent_code_fix` asks the code-fix agent once per failure,
`run_agent_code_fix_reconciliations` merges the four datasets with two proposals, and
`apply_reconciled_fixes` writes the result into the source.

Baseline, in the same run: the same road with the queries and the reconciliations awaited one
at a time. Both timed roads follow one untimed road that warms the client up. Both must give the same fixed source. Goal: both agent stages at least 5x faster
than the baseline's together (four reconciliations can gain at most 4x on their
own), and each within three of the service's delays whatever the number of tests.

    python bench/code_fix_fanout.py [--delay 0.3] [--rows 2000]
"""
import argparse
import asyncio
import os
import re
import resource
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from fake_model_service import (  # noqa: E402
    PROXY_VARIABLES,
    FakeModelService,
    code_fix_answer,
    reconciliation_answer,
)


def script_text(rows):
    lines = ["import numpy as np", "import pandas as pd", "rng = np.random.default_rng(0)",
             f"n = {rows}"]
    for i in range(8):
        lines.append(
            f"base{i} = pd.DataFrame({{'amount': pd.array(np.where(rng.random(n) < 0.7, None, "
            f"rng.normal(100, 20, n)), dtype='Float64'), 'count': pd.array(np.where(rng.random(n) "
            f"< 0.05, None, rng.integers(0, 9, n)), dtype='Int64'), 'city': pd.Series(rng.choice("
            f"['oslo', 'rome', None], n), dtype='category'), 'note': rng.choice(['a', 'b', None], "
            f"n), 'score': rng.normal(0, 1, n)}})")
    for i in range(8):
        for j in range(1 if i < 4 else 2):
            lines.append(f"view{i}_{j} = base{i}.sort_values('score').reset_index(drop=True)")
    return "\n".join(lines) + "\n"


def failed_tests(path):
    """(EntityTestResult, (State, RCAResults)) of the missing-data test on every derived frame."""
    from tamrix_helmsy.engine.daemons.utils import (
        default_rca_recommender_repo_factory,
        default_test_recommender_repo_factory,
        scan_file,
    )
    from tamrix_helmsy.engine.entities.rca_config import TamrixTestContext
    from tamrix_helmsy.engine.implementations.rca import TamrixLineageRCARunner
    from tamrix_helmsy.engine.implementations.runners import TamrixV1ContextAwareRunner
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner

    times = {}
    start = time.perf_counter()
    scan = scan_file(DebuggerCodeScanner(telemetry=None), str(path))
    times["scan"] = time.perf_counter() - start
    repository = default_test_recommender_repo_factory()
    runner = TamrixV1ContextAwareRunner(code_scan_results=scan,
                                        rca_recommender=default_rca_recommender_repo_factory())
    issues = {}
    times["tests"] = times["analyses"] = 0.0
    for state in scan.candidate_test_states:
        if not any(name.startswith("view") for name in state.names):
            continue
        test = next(t for t in repository.recommend(state) if t.name == "scan_missing_data")
        start = time.perf_counter()
        result = runner.run(test_config=test, line_no=state.line_no)
        times["tests"] += time.perf_counter() - start
        start = time.perf_counter()
        context = TamrixTestContext.from_test(test_config=test, scan_results=scan)
        analysis = TamrixLineageRCARunner.run(rca_config=result.rca_config, test_context=context,
                                              code_scanner_result=scan)
        times["analyses"] += time.perf_counter() - start
        issues[result] = (state, analysis)
    return scan, issues, times


def merged(parts):
    out = {}
    for part in parts:
        for key, fixes in part.items():
            out.setdefault(key, []).extend(fixes)
    return out


async def agent_road(scan, source, issues, one_at_a_time):
    from tamrix_helmsy.agent.agent_utils import (
        run_agent_code_fix,
        run_agent_code_fix_reconciliations,
    )

    times = {}
    start = time.perf_counter()
    if one_at_a_time:
        parts = [await run_agent_code_fix(scan_results=scan, source_code=source,
                                          issues={key: value}) for key, value in issues.items()]
        fixes = merged(parts)
    else:
        fixes = await run_agent_code_fix(scan_results=scan, source_code=source, issues=issues)
    times["queries"] = time.perf_counter() - start
    start = time.perf_counter()
    if one_at_a_time:
        reconciled = {}
        for key, group in fixes.items():
            reconciled.update(await run_agent_code_fix_reconciliations(
                scan_results=scan, source_code=source, code_fixes_by_state={key: group}))
    else:
        reconciled = await run_agent_code_fix_reconciliations(
            scan_results=scan, source_code=source, code_fixes_by_state=fixes)
    times["reconciliations"] = time.perf_counter() - start
    return fixes, reconciled, times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay", type=float, default=0.3)
    parser.add_argument("--rows", type=int, default=2000)
    args = parser.parse_args()

    counter = iter(range(10**6))

    def answer(text):
        if "<code_snippets>" in text:
            # every proposal differs, so a dataset reached twice needs a reconciliation
            return code_fix_answer(
                lambda code: f"{code}.fillna(0)  # proposal {next(counter)}")(text)
        fix = reconciliation_answer(text)
        fix["code_fix"] = re.sub(r"  # proposal \d+$", "", fix["code_fix"])
        return fix

    folder = Path(tempfile.mkdtemp())
    os.environ.update({"TAMRIX_HELMSY_DSN": f"sqlite:///{folder / 'library.db'}",
                       "TAMRIX_DSN": f"sqlite:///{folder / 'engine.db'}"})
    with FakeModelService(answer, delay=args.delay) as service:
        for name in PROXY_VARIABLES:
            os.environ.pop(name, None)
        os.environ.update(service.environment())
        os.environ.update({"TAMRIX_LLM_ENABLED": "1", "OPENAI_API_KEY": "dummy-key"})
        for name in ("AGENT_API_KEY", "GOOGLE_API_KEY"):
            os.environ.pop(name, None)
        path = folder / "pipeline.py"
        source = script_text(args.rows)
        path.write_text(source)
        start = time.perf_counter()
        scan, issues, times = failed_tests(path)
        datasets = {id(a) for a in issues}
        from tamrix_helmsy.agent.agent_utils import apply_reconciled_fixes

        # One untimed road first: the first queries of a process pay for importing the client
        # and its transport and for opening connections, which neither timed road should carry.
        asyncio.run(agent_road(scan, source, issues, False))
        service.requests.clear()
        fixes, reconciled, agent_times = asyncio.run(agent_road(scan, source, issues, False))
        start_apply = time.perf_counter()
        fixed = apply_reconciled_fixes(src_code=source, scan_results=scan,
                                       reconciled_code_fixes=reconciled)
        times["apply"] = time.perf_counter() - start_apply
        times.update(agent_times)
        total = time.perf_counter() - start
        # tracing allocations would slow the timed road many times over: the resident peak
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        requests = len(service.requests)
        _, base_reconciled, base_times = asyncio.run(agent_road(scan, source, issues, True))
        base_fixed = apply_reconciled_fixes(src_code=source, scan_results=scan,
                                            reconciled_code_fixes=base_reconciled)

    assert len(issues) == 12 and len(datasets) == 12, (len(issues), len(datasets))
    assert len(fixes) == 8 and sum(len(v) > 1 for v in fixes.values()) == 4, fixes
    def without_marks(text):
        return re.sub(r"  # proposal \d+", "", text)

    # the lone proposals keep their numbers, which differ between the two roads
    assert without_marks(fixed) == without_marks(base_fixed) != source
    assert without_marks(fixed).count(".fillna(0)") == 8
    assert requests == 12 + 4, requests
    from tamrix_helmsy.engine.utils.code_utils import verify_code
    assert verify_code(fixed)[1] == ""

    print(f"load average {os.getloadavg()[0]:.1f}; service delay {args.delay:.2f} s; "
          f"{args.rows} rows per frame")
    print(f"{'stage':<16}{'fan-out (s)':>12}{'one at a time (s)':>19}{'ratio':>8}")
    for stage in ("scan", "tests", "analyses"):
        print(f"{stage:<16}{times[stage]:>12.3f}{'':>19}{'':>8}")
    for stage in ("queries", "reconciliations"):
        ratio = base_times[stage] / times[stage]
        print(f"{stage:<16}{times[stage]:>12.3f}{base_times[stage]:>19.3f}{ratio:>7.1f}x")
    print(f"{'apply':<16}{times['apply']:>12.3f}")
    print(f"whole road {total:.2f} s; peak resident memory {peak / 2**20:.1f} MiB")
    both = times["queries"] + times["reconciliations"]
    base_both = base_times["queries"] + base_times["reconciliations"]
    print(f"{'both stages':<16}{both:>12.3f}{base_both:>19.3f}{base_both / both:>7.1f}x")
    # Four reconciliations at most can run at once here, so the goal holds for the two stages
    # together; each stage stays within three delays.
    assert base_both / both >= 5
    for stage in ("queries", "reconciliations"):
        assert times[stage] <= 3 * args.delay, stage


if __name__ == "__main__":
    main()
