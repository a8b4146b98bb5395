"""The chat's test-and-fix pipeline (option "dsa_plus") on a generated script, from the file to
the fixed source in its report, over pydantic-ai's real OpenAI client and a fake service on
loopback.

The script (the code-fix benchmark's: eight frames with missing values of mixed kinds, a quarter
text, nullable integers and floats holding pd.NA, a category column with missing values, and
twelve frames derived from them) is scanned by the pipeline, all recommended tests run on every
candidate state, the failed ones are explained along the lineage, fixed, reconciled and applied.

Baseline, in the same run: the same steps called one after another without the chat (a new
scanner, the batch runs, the two agent stages, the application of the fixes). Both roads follow
one untimed chat road that warms the client up; both must give the same fixed source. Goal: the
chat's reporting (four Markdown summaries and the callbacks) costs little beside the road.

    python bench/chat_pipeline.py [--rows 2000]
"""
import argparse
import asyncio
import os
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))

from code_fix_fanout import script_text  # noqa: E402
from fake_model_service import (  # noqa: E402
    PROXY_VARIABLES,
    FakeModelService,
    code_fix_answer,
    reconciliation_answer,
)


def answer(text):
    if "<code_snippets>" in text:
        return code_fix_answer(lambda code: f"{code}.fillna(0)")(text)
    return reconciliation_answer(text)


def chat_road(path):
    from tamrix_helmsy.engine.daemons.request_handlers.chat_handler import run_dsa_plus

    texts = []
    asyncio.run(run_dsa_plus({"scan_results": None, "filename": str(path), "doc_type": None},
                             log=texts.append))
    comparison = texts[-1]
    assert comparison.startswith("## Code Comparison"), texts[-1][:200]
    return texts, comparison.split("### Fixed Code\n\n```python\n", 1)[1][:-len("\n```\n")]


def plain_road(path):
    from tamrix_helmsy.agent.agent_utils import (
        apply_reconciled_fixes,
        run_agent_code_fix,
        run_agent_code_fix_reconciliations,
    )
    from tamrix_helmsy.engine.daemons.runner_utils import run_rca_on_test_results, run_tests
    from tamrix_helmsy.engine.daemons.utils import get_file_source, working_directory
    from tamrix_helmsy.engine.implementations.scanner import DebuggerCodeScanner

    source = get_file_source(str(path))
    with working_directory(path.parent):
        scan = DebuggerCodeScanner().scan_code(code_str=source,
                                               scan_globals={"__file__": str(path)})
        tests = run_tests(scan_results=scan)
        issues = run_rca_on_test_results(scan_results=scan, test_results_dict=tests)
        by_test = {outcome: (state, analysis) for state, (outcome, analysis) in issues.items()}
        fixes = asyncio.run(run_agent_code_fix(scan_results=scan, source_code=source,
                                               issues=by_test))
        reconciled = asyncio.run(run_agent_code_fix_reconciliations(
            scan_results=scan, source_code=source, code_fixes_by_state=fixes))
        return apply_reconciled_fixes(src_code=source, scan_results=scan,
                                      reconciled_code_fixes=reconciled)


def measured(fn):
    tracemalloc.start()
    start = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - start
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return result, elapsed, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=2000)
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp())
    os.environ.update({"TAMRIX_HELMSY_DSN": f"sqlite:///{folder / 'library.db'}",
                       "TAMRIX_DSN": f"sqlite:///{folder / 'engine.db'}"})
    with FakeModelService(answer) as service:
        for name in PROXY_VARIABLES:
            os.environ.pop(name, None)
        os.environ.update(service.environment())
        os.environ.update({"TAMRIX_LLM_ENABLED": "1", "OPENAI_API_KEY": "dummy-key"})
        for name in ("AGENT_API_KEY", "GOOGLE_API_KEY"):
            os.environ.pop(name, None)
        path = folder / "pipeline.py"
        path.write_text(script_text(args.rows))
        chat_road(path)  # untimed: imports, capture targets, client start-up
        (texts, fixed), chat_time, chat_peak = measured(lambda: chat_road(path))
        base_fixed, base_time, base_peak = measured(lambda: plain_road(path))

    assert fixed == base_fixed != path.read_text(), "the two roads differ"
    assert len(texts) == 18, [t.splitlines()[0] for t in texts]
    print(f"load average {os.getloadavg()[0]:.1f}; {args.rows} rows per frame; "
          f"{len(texts)} report texts; {len(service.requests)} model requests in all")
    print(f"{'road':<22}{'time (s)':>10}{'peak traced (MiB)':>20}")
    print(f"{'chat pipeline':<22}{chat_time:>10.2f}{chat_peak / 2**20:>20.1f}")
    print(f"{'plain steps':<22}{base_time:>10.2f}{base_peak / 2**20:>20.1f}")
    print(f"ratio chat / plain: time {chat_time / base_time:.2f}x, "
          f"memory {chat_peak / base_peak:.2f}x")


if __name__ == "__main__":
    main()
