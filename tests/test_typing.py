"""The typed surface under mypy --strict and basedpyright (strict mode).

The examples, every Python code block of README.md and of the documentation site's
pages (extracted here, so that they cannot drift from what is checked) and the files of
typing_cases/ other than wrong_calls.py must pass both without a single report; each
line of typing_cases/wrong_calls.py marked ``# wrong`` must be flagged with exactly the
codes listed below, and nothing else in that file.  Both checkers run in a scratch
directory against the installed package, as a user's code would.
"""
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from doc_blocks import PAGES, code_blocks

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
WRONG = HERE / "typing_cases" / "wrong_calls.py"

# Each "# wrong: ..." comment of wrong_calls.py -> (mypy error codes, basedpyright rules) on its line,
# each code once however often it is reported there (mypy 2 adds a report of its own to some).
# The façade and select_prefix_closure are overloaded: mypy says no overload matches, and
# basedpyright says so too unless one overload is the evident match, whose mismatch it names.
NO_OVERLOAD = (["call-overload"], ["reportArgumentType", "reportCallIssue"])
EXPECTED = {
    "no RangeIter": NO_OVERLOAD,
    "RangeIter without reverse": NO_OVERLOAD,
    "no such keyword": (["call-overload"], ["reportCallIssue"]),
    "a str prefix": NO_OVERLOAD,
    "all eight arguments are required": (["call-arg"], ["reportCallIssue"]),
    "one too many": (["call-arg"], ["reportCallIssue"]),
    "a str for the closure": NO_OVERLOAD,
    "None once the scan is over": (["assignment"], ["reportAssignmentType"]),
    "may be None": (["arg-type"], ["reportArgumentType"]),
    "a bool": (["assignment"], ["reportAssignmentType"]),
    "the scans have no such attribute": (["union-attr"], ["reportAttributeAccessIssue"]),
    "None for an all-0xFF prefix": (["assignment"], ["reportAssignmentType"]),
    "a prefix and a start": NO_OVERLOAD,
    "a prefix and a stop": NO_OVERLOAD,
    "a prefix and a bound flag": (["call-overload"], ["reportArgumentType"]),
}
# A private name (an alias such as _Key) in a checker's message: the user cannot look it up.
PRIVATE_NAME = re.compile(r"\b_[A-Za-z]\w*")

def expected_lines(tool):
    """{line number: sorted codes} from the markers in wrong_calls.py."""
    index = 0 if tool == "mypy" else 1
    found, used = {}, set()
    for number, line in enumerate(WRONG.read_text(encoding="utf-8").splitlines(), 1):
        marker = re.search(r"# wrong: (.*)$", line)
        if marker:
            found[number] = sorted(set(EXPECTED[marker.group(1)][index]))
            used.add(marker.group(1))
    assert used == set(EXPECTED)
    return found


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """The files to check, copied out of the checkout: the examples and the good typing
    cases, the pages' blocks as <page>_block_<n>.py, and wrong_calls.py."""
    where = tmp_path_factory.mktemp("typing")
    good = []
    for source in sorted((ROOT / "examples").glob("*.py")) + sorted((HERE / "typing_cases").glob("*.py")):
        shutil.copy(source, where / source.name)
        if source != WRONG:
            good.append(source.name)
    for page in PAGES:
        for n, block in enumerate(code_blocks(page), 1):
            name = "%s_block_%d.py" % (Path(page).stem.lower(), n)
            (where / name).write_text(block.code, encoding="utf-8")
            good.append(name)
    config = {"typeCheckingMode": "strict", "pythonVersion": "%d.%d" % sys.version_info[:2]}
    (where / "pyrightconfig.json").write_text(json.dumps(config), encoding="utf-8")
    return where, good


def test_readme_has_the_code_blocks_that_are_checked():
    blocks = [b.code for b in code_blocks("README.md")]
    assert len(blocks) >= 1
    assert any("while it.has_next():" in b for b in blocks)
    assert any("iter(it.get_next, None)" in b for b in blocks)


# ---------------------------------------------------------------- mypy
def run_mypy(where, files):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed in this environment")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--show-error-codes",
         "--no-error-summary", "--no-pretty", "--cache-dir", str(where / ".mypy_cache"), *files],
        cwd=str(where), capture_output=True, text=True,
        env={k: v for k, v in os.environ.items() if k != "MYPYPATH"},
    )
    errors = re.findall(r"^(\S+?):(\d+): error: .*\[([a-z-]+)\]$", proc.stdout, re.M)
    return proc, errors


def test_mypy_strict_passes_the_examples_cases_and_pages(workdir):
    where, good = workdir
    proc, errors = run_mypy(where, good)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")


def test_mypy_strict_flags_each_wrong_call(workdir):
    where, _ = workdir
    proc, errors = run_mypy(where, [WRONG.name])
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert PRIVATE_NAME.findall(proc.stdout) == []
    got = {}
    for name, line, code in errors:
        assert name == WRONG.name
        got.setdefault(int(line), []).append(code)
    assert {line: sorted(set(codes)) for line, codes in got.items()} == expected_lines("mypy")


# ---------------------------------------------------------------- basedpyright
def run_basedpyright(where, files):
    exe = shutil.which("basedpyright", path=os.path.dirname(sys.executable))
    if exe is None:
        pytest.skip("basedpyright is not installed beside %s" % sys.executable)
    proc = subprocess.run(
        [exe, "--outputjson", "--pythonpath", sys.executable, *files],
        cwd=str(where), capture_output=True, text=True,
    )
    report = json.loads(proc.stdout)
    return proc, report["generalDiagnostics"]


def test_basedpyright_passes_the_examples_cases_and_pages(workdir):
    where, good = workdir
    proc, diagnostics = run_basedpyright(where, good)
    assert [(Path(d["file"]).name, d["range"]["start"]["line"] + 1, d["message"]) for d in diagnostics] == []
    assert proc.returncode == 0


def test_basedpyright_flags_each_wrong_call(workdir):
    where, _ = workdir
    proc, diagnostics = run_basedpyright(where, [WRONG.name])
    got = {}
    for d in diagnostics:
        assert (Path(d["file"]).name, d["severity"]) == (WRONG.name, "error"), d
        assert PRIVATE_NAME.findall(d["message"]) == [], d
        got.setdefault(d["range"]["start"]["line"] + 1, []).append(d["rule"])
    assert {line: sorted(set(rules)) for line, rules in got.items()} == expected_lines("basedpyright")
    assert proc.returncode == 1


# ---------------------------------------------------------------- at run time
def test_version_comes_from_the_installed_metadata():
    import importlib.metadata

    import lib_zad

    assert lib_zad.__version__ == importlib.metadata.version("lib-zad-kv-iter")
    assert "__version__" in dir(lib_zad) and "SupportsRangeIter" in dir(lib_zad)


def test_importing_the_module_imports_neither_typing_nor_metadata():
    code = (
        "import sys; before = set(sys.modules); import lib_zad.kv_iter; "
        "print(sorted({'typing', 'importlib.metadata'} & (set(sys.modules) - before)))"
    )
    out = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True, text=True, cwd="/")
    assert (out.returncode, out.stdout, out.stderr) == (0, "[]\n", "")


def test_supports_range_iter_checks_for_the_method():
    from lib_zad import SupportsRangeIter
    from lib_zad.handles import PlyvelHandle

    class Store:
        def RangeIter(self, key_from=None, key_to=None, include_value=True, reverse=False):
            return iter([])

    assert (isinstance(Store(), SupportsRangeIter), isinstance(object(), SupportsRangeIter)) == (True, False)
    assert issubclass(PlyvelHandle, SupportsRangeIter)


def test_docstrings_live_only_in_the_stub():
    import lib_zad.kv_iter as kv

    objects = [kv, kv.select_prefix_closure]
    for cls in (kv.ldb_range_iter, kv.ldb_prefix_iterator, kv.ldb_iterator):
        objects += [cls, cls.__init__, cls.has_next, cls.get_next]
    assert [o.__doc__ for o in objects] == [None] * len(objects)
