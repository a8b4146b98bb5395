"""Best-state resolution of the scan-result store against a plain Python implementation of the
same two passes (enclosing stacks compared entry by entry, then the shallowest stack), in the
same run, on one store: 20,000 states of 2,000 objects under stacks of 3 to 6 entries, asked
100,000 questions that all miss the exact key (most are answered by an enclosing stack, the
rest by the fallback pass).

    .venv/bin/python bench/bench_best_state.py [lookups] [baseline_lookups]

The baseline answers the first `baseline_lookups` questions (default: all of them); times are
compared per lookup. Peak memory: traced Python allocations of each side over the baseline's
questions (measured in a second pass, so tracing does not slow the timed one), and the size of
the store's native index by object id, which tracemalloc does not see (estimated from its
entries).
"""

import random
import sys
import time
import tracemalloc

from tamrix_helmsy.engine.entities.scanner import UnstructuredState
from tamrix_helmsy.engine.implementations.scanner import CodeScannerResult

OBJECTS = 2_000
STATES_PER_OBJECT = 10


def build(seed=0):
    rng = random.Random(seed)
    functions = [f"f{i},{rng.randint(1, 500)}" for i in range(40)] + [
        f"for r{i} in rows:,#{i}" for i in range(10)
    ]
    values = [object() for _ in range(OBJECTS)]
    store = CodeScannerResult()
    stacks = []
    for value in values:
        seen = set()
        while len(seen) < STATES_PER_OBJECT:
            depth = rng.randint(3, 6)
            seen.add(("main",) + tuple(rng.choice(functions) for _ in range(depth - 1)))
        for stack in sorted(seen, key=lambda s: rng.random()):
            store.add_result(UnstructuredState(value=value, line_no=1, func_stack=stack))
            stacks.append((id(value), stack))
    questions = []
    while len(questions) < 100_000:
        object_id, stack = rng.choice(stacks)
        if rng.random() < 0.8:  # inside a stored scope: one more frame or loop
            question = (object_id, stack + (rng.choice(functions),))
        else:  # an unrelated scope: only the fallback pass answers
            question = (object_id, ("main", "elsewhere,1", rng.choice(functions)))
        if (question[0], question[1]) not in store._all_objects:
            questions.append(question)
    return store, questions


def baseline_best_state(all_objects, object_id, func_stack):
    """The two passes as plain Python over the store's dict, in store order."""
    state = all_objects.get((object_id, func_stack))
    if state is not None:
        return state
    best, best_size = None, -1
    for (key_id, stack), candidate in all_objects.items():
        if key_id == object_id and len(stack) > best_size and func_stack[: len(stack)] == stack:
            best, best_size = candidate, len(stack)
    if best is not None:
        return best
    for (key_id, stack), candidate in all_objects.items():
        if key_id == object_id and (best is None or len(stack) < best_size):
            best, best_size = candidate, len(stack)
    return best


def timed(run):
    start = time.perf_counter()
    answers = run()
    return answers, time.perf_counter() - start


def traced_peak(run):
    tracemalloc.start()
    run()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def main():
    lookups = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    store, questions = build()
    questions = questions[:lookups]
    baseline_count = int(sys.argv[2]) if len(sys.argv) > 2 else len(questions)
    print(f"store: {len(store.values)} states of {OBJECTS} objects; {len(questions)} lookups")

    store.get_best_state_by_id_and_func_stack(*questions[0])  # builds the index by object id
    # The index holds, per object id, a list of references to that object's keys: a hash-map
    # node and a vector per object, one pointer per key.
    index_kib = (OBJECTS * (64 + 24) + len(store.values) * 8) / 1024

    best = store.get_best_state_by_id_and_func_stack
    objects = store._all_objects
    sample = questions[:baseline_count]
    fast, t_fast = timed(lambda: [best(i, s) for i, s in questions])
    slow, t_slow = timed(lambda: [baseline_best_state(objects, i, s) for i, s in sample])
    assert all(a is b for a, b in zip(fast, slow)), "answers differ"
    # Peaks over the same questions for both sides (the baseline's sample).
    m_fast = traced_peak(lambda: [best(i, s) for i, s in sample])
    m_slow = traced_peak(lambda: [baseline_best_state(objects, i, s) for i, s in sample])
    per_fast, per_slow = t_fast / len(questions), t_slow / baseline_count
    print(f"python baseline : {per_slow * 1e6:10.1f} us/lookup  ({baseline_count} lookups, "
          f"{t_slow:7.2f} s), peak {m_slow / 2**10:7.1f} KiB")
    print(f"CodeScannerResult: {per_fast * 1e6:9.1f} us/lookup  ({len(questions)} lookups, "
          f"{t_fast:7.2f} s), peak {m_fast / 2**10:7.1f} KiB, index ~{index_kib:.0f} KiB native")
    print(f"speed-up        : {per_slow / per_fast:10.1f}x, peak memory "
          f"{m_fast / m_slow:.2f}x the baseline's")


if __name__ == "__main__":
    main()
