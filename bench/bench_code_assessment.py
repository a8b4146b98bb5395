"""The code assessment road: cutting a long script into batches and reviewing it batch by
batch with a scripted model that answers at once, so the time is the agent's own (cutting,
collecting each batch's metadata, composing prompts, one model run per batch).

Baseline, in the same run: the same rules and prompts written as a plain Python loop over the
same pydantic-ai agent. Both must cut the same batches and send the same prompts.

    python bench/bench_code_assessment.py [--lines 20000] [--states 400]
"""
import argparse
import sys
from pathlib import Path

import pandas as pd
from pydantic_ai.messages import ModelResponse, ToolCallPart, UserPromptPart
from pydantic_ai.models.function import FunctionModel

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _timing import best_time, peak_memory  # noqa: E402

from tamrix_helmsy.agent.implementations.code_assessment_agents import (  # noqa: E402
    AbstractBaseCodeLoopingAgent,
)
from tamrix_helmsy.agent.implementations.code_assessment_agents.utils import batch_code  # noqa: E402,E501
from tamrix_helmsy.engine.entities.scanner import DataframeState  # noqa: E402
from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult  # noqa: E402

FIELDS = ["summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain",
          "model_and_analysis", "efficiency"]


def plain_batch_code(code, batch_size):
    batches, line_numbers, current, indent_ref, multiline = [], [1], [], 0, False
    for i, line in enumerate(code.split("\n"), 1):
        stripped = line.lstrip()
        indent = len(line) - len(stripped)
        if stripped[-1:] in ("\\", "(", "[", "{") and stripped:
            multiline = True
        current.append(line)
        if len(current) >= batch_size and not multiline and indent <= indent_ref:
            batches.append("\n".join(current))
            current = []
            line_numbers.append(i + 1)
        if stripped.startswith(("def ", "class ", "for")):
            indent_ref = indent
        elif not stripped:
            indent_ref = 0
        if multiline and stripped[-1:] in (")", "]", "}") and stripped:
            multiline = False
    if current:
        batches.append("\n".join(current))
    return batches, line_numbers


def plain_review(agent, code, scan, batch_size=50):
    pad = " " * 12
    result = None
    batches, numbers = plain_batch_code(code, batch_size)
    for text, first in zip(batches, numbers):
        last = first + text.count("\n")
        metadata = [s.metadata_json() for s in scan.values if first <= s.line_no <= last]
        prompt = (f"\n{pad}Current Report: {result}\n\n{pad}Batch Line Numbers: {first} to "
                  f"{last}\n\n{pad}Code Snippet:\n{pad}{text}\n\n{pad}Scan Results Metadata:\n"
                  f"{pad}{metadata}\n{pad}")
        result = agent.agent.run_sync(prompt)
    return result


def script(lines):
    out = []
    while len(out) < lines:
        n = len(out)
        out += [f"def step_{n}(frame):", "    for column in frame.columns:",
                "        frame[column] = frame[column].fillna(", "            0,", "        )",
                "    return frame", "", f"table_{n} = step_{n}(load({n!r}))",
                f"names_{n} = [", "    'a', 'b',", "]", f"total_{n} = table_{n}['a'].sum()"]
    return "\n".join(out[:lines])


def scan_of(states, lines):
    scan = CodeScannerResult()
    for i in range(states):
        frame = pd.DataFrame({"a": pd.array([1, None, 3], dtype="Int64"),
                              "t": ["x", None, "y"]})
        scan.add_result(DataframeState(value=frame, names={f"v{i}"},
                                       line_no=1 + i * lines // states, func_stack=("m",)))
    return scan


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, default=20000)
    parser.add_argument("--states", type=int, default=400)
    args = parser.parse_args()
    code, scan = script(args.lines), scan_of(args.states, args.lines)
    prompts = []

    def respond(messages, info):
        prompts.append(next(p.content for m in messages for p in m.parts
                            if isinstance(p, UserPromptPart)))
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name,
                                                 {f: "ok" for f in FIELDS})])

    agent = AbstractBaseCodeLoopingAgent(FunctionModel(respond))

    assert batch_code(code, 50) == plain_batch_code(code, 50)
    rows = [("batch_code", lambda: batch_code(code, 50), lambda: plain_batch_code(code, 50)),
            ("review", lambda: agent.query(code, scan), lambda: plain_review(agent, code, scan))]
    prompts.clear()
    agent.query(code, scan)
    ours = list(prompts)
    prompts.clear()
    plain_review(agent, code, scan)
    assert ours == prompts, "the prompts differ"
    print(f"{args.lines} lines, {args.states} states, {len(ours)} batches")
    print(f"{'road':12} {'time s':>9} {'baseline s':>11} {'ratio':>7} {'peak MiB':>9} "
          f"{'baseline MiB':>13}")
    for name, native, plain in rows:
        t_native, t_plain = best_time(native, 3), best_time(plain, 3)
        m_native, m_plain = peak_memory(native), peak_memory(plain)
        print(f"{name:12} {t_native:9.3f} {t_plain:11.3f} {t_plain / t_native:7.2f} "
              f"{m_native / 2**20:9.2f} {m_plain / 2**20:13.2f}")


if __name__ == "__main__":
    main()
