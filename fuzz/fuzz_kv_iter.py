"""Coverage-guided fuzzing of lib_zad.kv_iter with atheris: run by the atheris session of noxfile.py,
against the module built with ASan, UBSan and libFuzzer's coverage instrumentation.

    python fuzz/fuzz_kv_iter.py [libFuzzer options] [CORPUS_DIR... | CRASH_FILE]

Given a file instead of a directory, it runs that one input (KV_ITER_FUZZ_TRACE=1 prints
its operations). The operations and the invariants are in kv_iter_ops.py.
"""
import os
import sys

import atheris

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
# pymodel is the suite's pure-Python model; the checkout itself stays off the path, so
# that lib_zad is the installed (instrumented) package.
sys.path[:0] = [HERE, os.path.join(REPO, "tests")]

import lib_zad.kv_iter  # noqa: E402  (not instrumented by atheris: its coverage is native)

if os.path.realpath(lib_zad.kv_iter.__file__).startswith(os.path.join(os.path.realpath(REPO), "lib_zad", "")):
    sys.exit("fuzz_kv_iter.py: imported lib_zad.kv_iter from the checkout (%s), not the instrumented build"
             % lib_zad.kv_iter.__file__)

# Python-level coverage of the harness and the model guides the fuzzer too.
with atheris.instrument_imports(include=["kv_iter_ops", "pymodel"]):
    import kv_iter_ops  # noqa: E402

# Cycles end at the recursion limit; a lower one keeps each such input short.
sys.setrecursionlimit(400)


def headroom():
    """How many nested Python calls fit below the recursion limit from here."""
    depth = 0

    def down():
        nonlocal depth
        depth += 1
        down()

    try:
        down()
    except RecursionError:
        pass
    return depth


HEADROOM = []  # measured where inputs run, before the first


def test_one_input(data):
    if not HEADROOM:
        HEADROOM.append(headroom())
    kv_iter_ops.run(data)
    # Every call the module counts against the recursion limit must be uncounted again.
    left = headroom()
    if left != HEADROOM[0]:
        raise kv_iter_ops.Broken("the input left the recursion depth off by %d" % (HEADROOM[0] - left))


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
