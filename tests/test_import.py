"""Importing the module: its namespace, what it copies from the ModuleSpec, re-imports and
reloads that change nothing, and the refusals (another interpreter, a runtime initialised
again after finalisation, another module object).

Everything that imports runs in a fresh interpreter process, so the module state of this
test process is left alone."""
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import lib_zad.kv_iter as kv

# The directory that holds the lib_zad package under test, so that the child imports the
# very same extension file.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kv.__file__)))
EXTENSION = os.path.abspath(kv.__file__)

INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."
REINITIALISATION = "Module 'kv_iter' has already been imported. Re-initialisation is not supported."
OURS = ["select_prefix_closure", "ldb_range_iter", "ldb_prefix_iterator", "ldb_iterator", "__test__"]

PRELUDE = """\
import sys
EXTENSION = {extension!r}
def show(*parts):
    print(*parts, flush=True)
"""


def run_python(code, *options, cwd):
    """Runs the code (a string, or a tuple of separately indented pieces) in a new
    interpreter that imports the package under test."""
    pieces = code if isinstance(code, tuple) else (code,)
    source = PRELUDE.format(extension=EXTENSION) + "".join(textwrap.dedent(piece) for piece in pieces)
    return run_child([sys.executable, *options, "-c", source], cwd, child_env())


def child_env(**extra):
    """This environment, with the package under test first on the path and no warning
    filters of its own."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    env.pop("PYTHONWARNINGS", None)
    env.update(extra)
    return env


def run_child(argv, cwd, env):
    return subprocess.run(
        argv,
        cwd=str(cwd),
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=120,  # a safety net against a hung child, not a measurement
    )


def lines_of(result):
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    return result.stdout.splitlines()


def test_namespace_holds_the_import_names_then_ours_in_order(tmp_path):
    result = run_python(
        """
        import lib_zad.kv_iter as m
        assert m.__file__ == EXTENSION, m.__file__
        keys = list(vars(m))
        show(keys[:-5])
        show(keys[-5:])
        show(type(m.__test__).__name__, m.__test__)
        show(m.__name__, m.__doc__)
        show(m.__loader__ is m.__spec__.loader, m.__file__ == m.__spec__.origin, m.__package__, m.__spec__.parent)
        show(hasattr(m, "__path__"), m.__spec__.submodule_search_locations)
        """,
        cwd=tmp_path,
    )
    head, tail, test, name, copied, path = lines_of(result)
    assert sorted(eval(head)) == sorted(["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"])
    assert eval(tail) == OURS
    assert test == "dict {}"
    assert name == "lib_zad.kv_iter None"
    assert copied == "True True lib_zad lib_zad"
    assert path == "False None"


def test_create_step_copies_the_module_spec_it_is_given(tmp_path):
    # The loader's create and exec steps, driven with hand-made ModuleSpec stand-ins: only
    # the create step puts these attributes there (no import machinery runs around it).
    result = run_python(
        """
        import types
        from importlib.machinery import ExtensionFileLoader

        loader = ExtensionFileLoader("lib_zad.kv_iter", EXTENSION)
        marker = object()
        full = types.SimpleNamespace(name="elsewhere.kv_iter", origin=EXTENSION, loader=marker,
                                     parent="elsewhere", submodule_search_locations=["a", "b"])
        a = loader.create_module(full)
        show(list(vars(a)))
        show(a.__name__, a.__loader__ is marker, a.__file__ == EXTENSION, a.__package__, a.__path__)

        bare = types.SimpleNamespace(name="lib_zad.kv_iter", origin=EXTENSION)
        b = loader.create_module(bare)
        show(b is not a, list(vars(b)))
        show(b.__loader__, b.__package__, b.__file__ == EXTENSION)

        nones = types.SimpleNamespace(name="lib_zad.kv_iter", origin=EXTENSION, loader=None, parent=None,
                                      submodule_search_locations=None)
        c = loader.create_module(nones)
        show(list(vars(c)))

        failure = ValueError("no loader here")
        class Broken:
            name = "lib_zad.kv_iter"
            origin = EXTENSION
            @property
            def loader(self):
                raise failure
        try:
            loader.create_module(Broken())
        except ValueError as exc:
            show("raised", exc is failure)

        # Nothing accepted yet: the first exec step takes the module, a later one refuses another.
        show("lib_zad.kv_iter" in sys.modules)
        loader.exec_module(b)
        show(sys.modules["lib_zad.kv_iter"] is b, list(vars(b))[-5:])
        show(loader.create_module(full) is b)
        try:
            loader.exec_module(a)
        except RuntimeError as exc:
            show("RuntimeError:", exc)
        show(list(vars(a)))
        import importlib
        show(importlib.import_module("lib_zad.kv_iter") is b)
        """,
        cwd=tmp_path,
    )
    import_names = ["__name__", "__doc__", "__package__", "__loader__", "__spec__"]
    assert lines_of(result) == [
        str(import_names + ["__file__", "__path__"]),
        "elsewhere.kv_iter True True elsewhere ['a', 'b']",
        "True " + str(import_names + ["__file__"]),
        "None None True",
        str(import_names + ["__file__"]),
        "raised True",
        "False",
        "True " + str(OURS),
        "True",
        "RuntimeError: " + REINITIALISATION,
        str(import_names + ["__file__", "__path__"]),
        "True",
    ]


def test_exec_step_leaves_an_existing_sys_modules_entry_alone(tmp_path):
    result = run_python(
        """
        import types
        from importlib.machinery import ExtensionFileLoader

        loader = ExtensionFileLoader("lib_zad.kv_iter", EXTENSION)
        module = loader.create_module(types.SimpleNamespace(name="lib_zad.kv_iter", origin=EXTENSION))
        placeholder = object()
        sys.modules["lib_zad.kv_iter"] = placeholder
        loader.exec_module(module)
        show(sys.modules["lib_zad.kv_iter"] is placeholder, list(vars(module))[-5:])
        """,
        cwd=tmp_path,
    )
    assert lines_of(result) == ["True " + str(OURS)]


# Run after the caller deleted one name, rebound another and added a third: what must
# stay. The import machinery itself rebinds __spec__ on every import; reload also sets
# __loader__, __package__ and __file__ anew from a fresh ModuleSpec. Those are left out of
# the comparison where the host sets them.
REIMPORT = """
import importlib
import lib_zad
import lib_zad.kv_iter as m
namespace = vars(m)
test_dict = m.__test__
del m.select_prefix_closure
m.ldb_range_iter = "rebound"
m.added = 1
def snapshot(host_set):
    return [(k, v) for k, v in namespace.items() if k not in host_set]
IMPORT_SETS = {"__spec__"}
RELOAD_SETS = {"__spec__", "__loader__", "__package__", "__file__"}
before = list(namespace.items())
def unchanged(host_set):
    return snapshot(host_set) == [(k, v) for k, v in before if k not in host_set]
"""


def test_second_import_gives_the_same_module_unchanged(tmp_path):
    result = run_python(
        (REIMPORT,
        """
        del sys.modules["lib_zad.kv_iter"]
        import lib_zad.kv_iter as again
        show(again is m, vars(again) is namespace, sys.modules["lib_zad.kv_iter"] is m, lib_zad.kv_iter is m)
        show(unchanged(IMPORT_SETS), m.__test__ is test_dict)
        show(hasattr(m, "select_prefix_closure"), m.ldb_range_iter, m.added)
        del sys.modules["lib_zad.kv_iter"]
        show(importlib.import_module("lib_zad.kv_iter") is m, unchanged(IMPORT_SETS))
        """),
        cwd=tmp_path,
    )
    assert lines_of(result) == [
        "True True True True",
        "True True",
        "False rebound 1",
        "True True",
    ]


def test_reload_gives_the_same_module_unchanged(tmp_path):
    result = run_python(
        (REIMPORT,
        """
        reloaded = importlib.reload(m)
        show(reloaded is m, vars(reloaded) is namespace, sys.modules["lib_zad.kv_iter"] is m)
        show(unchanged(RELOAD_SETS), [k for k, _ in before] == list(namespace), m.__test__ is test_dict)
        show(hasattr(m, "select_prefix_closure"), m.ldb_range_iter, m.added)
        show(importlib.reload(m) is m, unchanged(RELOAD_SETS))
        """),
        cwd=tmp_path,
    )
    assert lines_of(result) == [
        "True True True",
        "True True True",
        "False rebound 1",
        "True True",
    ]


def _needs_subinterpreters(result):
    if result.stdout.startswith("unavailable:"):
        pytest.skip("this CPython build cannot make that kind of sub-interpreter (" + result.stdout.strip() + ")")


# In the child: run_in_sub(kind)(code) runs the code in a new sub-interpreter of the kind and
# ends that interpreter again. A legacy one shares the main interpreter's GIL and allocator;
# an isolated one, what the standard library makes by default, has its own of both.
SUBINTERPRETER = """
def unavailable(why):
    show("unavailable:", why)
    raise SystemExit(0)
def run_in_sub(kind):
    if kind == "legacy, _testcapi":
        try:
            from _testcapi import run_in_subinterp
        except ImportError as exc:
            unavailable(exc)
        def run(code):
            assert run_in_subinterp(code) == 0
    elif kind == "isolated, concurrent.interpreters":
        from concurrent import interpreters
        def run(code):
            interp = interpreters.create()
            try:
                interp.exec(code)
            finally:
                interp.close()
    elif sys.version_info >= (3, 13):  # 3.12 names the module _xxsubinterpreters
        import _interpreters
        def run(code):
            interp = _interpreters.create(kind.split(",")[0])
            try:
                assert _interpreters.exec(interp, code) is None
            finally:
                _interpreters.destroy(interp)
    else:
        import _xxsubinterpreters
        def run(code):
            interp = _xxsubinterpreters.create(isolated=True)
            try:
                _xxsubinterpreters.run_string(interp, code, None)
            finally:
                _xxsubinterpreters.destroy(interp)
    return run
IMPORT_THERE = '''
import os
try:
    import lib_zad.kv_iter as m
except BaseException as exc:
    line = "sub: %s %s" % (type(exc).__name__, exc)
else:
    line = "sub: imported %s" % (m.select_prefix_closure(b"a"),)
os.write(1, (line + os.linesep).encode())  # one write: interpreters side by side may print at once
'''
def import_here():
    try:
        import lib_zad.kv_iter as m
    except BaseException as exc:
        show("main:", type(exc).__name__, exc)
    else:
        show("main: imported", m.select_prefix_closure(b"a"))
def main_keeps_its_module():
    first = sys.modules.pop("lib_zad.kv_iter")
    import lib_zad.kv_iter
    show("main: kept", lib_zad.kv_iter is first)
def perform(steps):
    for step in steps:
        if step == "main":
            import_here()
        elif step == "kept":
            main_keeps_its_module()
        elif step == "listed":
            show("main: listed", "lib_zad.kv_iter" in sys.modules)
        else:  # "sub", of the kind KIND, or "sub: KIND"
            run_in_sub(step[len("sub: "):] if step.startswith("sub: ") else KIND)(IMPORT_THERE)
"""

# The kinds of sub-interpreter, with the marks that skip them where CPython has none.
LEGACY_KINDS = {
    "legacy, _testcapi": [],
    "legacy, _interpreters": [pytest.mark.skipif(
        sys.version_info < (3, 13), reason="_interpreters.create('legacy') arrived in CPython 3.13")],
}
ISOLATED_KINDS = {
    "isolated, _interpreters": [pytest.mark.skipif(
        sys.version_info < (3, 12), reason="CPython makes isolated sub-interpreters (a GIL and an allocator of their "
        "own) from 3.12 on; 3.12 has them from _xxsubinterpreters")],
    "isolated, concurrent.interpreters": [pytest.mark.skipif(
        sys.version_info < (3, 14), reason="concurrent.interpreters arrived in CPython 3.14")],
}


def cases(kinds, *values):
    """A case for each kind, with the values; named by the kind and the first value, the steps."""
    return [pytest.param(kind, *values, marks=marks, id=", ".join([kind] + list(values[0] if values else [])))
            for kind, marks in kinds.items()]


MAIN_IMPORTED = "main: imported b'b'"
MAIN_REFUSED = "main: ImportError " + INTERPRETER_CHANGE
SUB_IMPORTED = "sub: imported b'b'"
SUB_REFUSED = "sub: ImportError " + INTERPRETER_CHANGE
KEPT = "main: kept True"


def run_steps(kind, steps, *, cwd):
    """Runs the steps in order in a child whose sub-interpreters are of the kind."""
    result = run_python(("KIND = %r\n" % kind, SUBINTERPRETER, "perform(%r)\n" % (steps,)), cwd=cwd)
    _needs_subinterpreters(result)
    return lines_of(result)


@pytest.mark.parametrize(
    "kind, steps, expected",
    # Each sub-interpreter is a new one; the main interpreter keeps its module.
    cases({**LEGACY_KINDS, **ISOLATED_KINDS}, ["main", "sub", "sub", "kept"],
          [MAIN_IMPORTED, SUB_REFUSED, SUB_REFUSED, KEPT])
    + cases(LEGACY_KINDS, ["sub", "main", "listed"], [SUB_IMPORTED, MAIN_REFUSED, "main: listed False"])
    # What an isolated one made would die with it: refused, it is not the interpreter
    # recorded, and the main one may import after it.
    + cases(ISOLATED_KINDS, ["sub", "sub", "main", "sub", "kept"],
            [SUB_REFUSED, SUB_REFUSED, MAIN_IMPORTED, SUB_REFUSED, KEPT])
    + cases(ISOLATED_KINDS, ["sub", "sub: legacy, _testcapi", "main", "sub"],
            [SUB_REFUSED, SUB_IMPORTED, MAIN_REFUSED, SUB_REFUSED]),
)
def test_only_the_first_interpreter_to_import_gets_the_module(tmp_path, kind, steps, expected):
    assert run_steps(kind, steps, cwd=tmp_path) == expected


@pytest.mark.parametrize("kind", cases(ISOLATED_KINDS))
def test_isolated_sub_interpreters_importing_at_once_are_all_refused(tmp_path, kind):
    # With a GIL each, they run their create steps side by side: first with each other
    # alone, then with the main interpreter's import among them. Lines come in any order.
    result = run_python(
        ("KIND = %r\n" % kind, SUBINTERPRETER,
        """
        import threading
        run = run_in_sub(KIND)
        def at_once(count, also=None):
            start = threading.Barrier(count + (also is not None))
            def import_there():
                start.wait()
                run(IMPORT_THERE)
            threads = [threading.Thread(target=import_there) for _ in range(count)]
            for thread in threads:
                thread.start()
            if also is not None:
                start.wait()
                also()
            for thread in threads:
                thread.join()
            show("--")
        at_once(4)
        at_once(4, import_here)
        """),
        cwd=tmp_path,
    )
    _needs_subinterpreters(result)
    lines = lines_of(result)
    end_of_first = lines.index("--")
    assert lines[:end_of_first] == [SUB_REFUSED] * 4
    assert sorted(lines[end_of_first + 1:-1]) == [MAIN_IMPORTED] + [SUB_REFUSED] * 4
    assert lines[-1] == "--"


def test_import_with_warnings_as_errors_succeeds_silently(tmp_path):
    result = run_python(
        """
        import lib_zad.kv_iter as m
        show(m.select_prefix_closure(b"ab"))
        """,
        "-W",
        "error",
        cwd=tmp_path,
    )
    assert lines_of(result) == ["b'ac'"]


def test_import_issues_no_warning(tmp_path):
    result = run_python(
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import lib_zad.kv_iter
        show([str(w.message) for w in caught])
        """,
        cwd=tmp_path,
    )
    assert lines_of(result) == ["[]"]


def test_exec_step_refuses_another_module_object(tmp_path):
    result = run_python(
        """
        import ctypes
        import types
        import lib_zad.kv_iter as m

        extension = ctypes.PyDLL(m.__file__)  # PyDLL: called with the GIL held
        extension.PyInit_kv_iter.restype = ctypes.c_void_p
        extension.PyInit_kv_iter.argtypes = []
        definition = extension.PyInit_kv_iter()
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
        exec_def.restype = ctypes.c_int

        before = list(vars(m).items())
        other = types.ModuleType("other")
        try:
            exec_def(other, definition)
        except RuntimeError as exc:
            show("RuntimeError:", exc)
            tb, frames = exc.__traceback__, []
            while tb is not None:
                frames.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            show(frames)
        show(sorted(vars(other)))
        # The accepted module again: accepted at once, nothing rebuilt.
        show(exec_def(m, definition), list(vars(m).items()) == before)
        """,
        cwd=tmp_path,
    )
    assert lines_of(result) == [
        "RuntimeError: " + REINITIALISATION,
        "['<module>']",
        "['__doc__', '__loader__', '__name__', '__package__', '__spec__']",
        "0 True",
    ]


# Embeds CPython: runs argv[1] in one interpreter, finalises it, initialises the runtime
# again and runs argv[2] there, all in one process.
REINITIALISING_PROGRAM = r"""
#include <Python.h>

int main(int argc, char **argv) {
    if (argc != 3) return 64;
    Py_Initialize();
    if (PyRun_SimpleString(argv[1]) != 0) return 1;
    if (Py_FinalizeEx() < 0) return 2;
    Py_Initialize();
    if (PyRun_SimpleString(argv[2]) != 0) return 3;
    if (Py_FinalizeEx() < 0) return 4;
    return 0;
}
"""


def _libpython_link_arguments():
    """The linker arguments for the libpython of the interpreter running the tests: the
    shared library where the build has one, else the static archive, exporting its symbols
    to extension modules as the interpreter's own link does. None if neither is there."""
    var = sysconfig.get_config_var
    directories = [d for d in (var("LIBDIR"), var("LIBPL")) if d]
    if var("Py_ENABLE_SHARED") and var("LDLIBRARY"):
        for directory in directories:
            shared = os.path.join(directory, var("LDLIBRARY"))
            if os.path.isfile(shared):
                return [shared, "-Wl,-rpath," + directory]
    if var("LIBRARY"):
        for directory in directories:
            archive = os.path.join(directory, var("LIBRARY"))
            if os.path.isfile(archive):
                flags = " ".join(var(name) or "" for name in ("LINKFORSHARED", "LIBS", "SYSLIBS"))
                return [archive] + shlex.split(flags)
    return None


def run_reinitialising(first, second, *, cwd):
    """Builds the embedding program against the interpreter running the tests and runs the
    two pieces of code in it, the package under test importable."""
    link = _libpython_link_arguments()
    if link is None:
        pytest.skip("no libpython of this interpreter to link an embedding program against (looked for "
                    "LDLIBRARY / LIBRARY in LIBDIR and LIBPL)")
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    if shutil.which(compiler[0]) is None:
        compiler = ["cc"]
    if shutil.which(compiler[0]) is None:  # an installed wheel's test root has none
        pytest.skip("no C compiler (%s) to build the embedding program with" % compiler[0])
    source = os.path.join(str(cwd), "reinitialise.c")
    program = os.path.join(str(cwd), "reinitialise")
    with open(source, "w") as f:
        f.write(REINITIALISING_PROGRAM)
    build = subprocess.run(
        compiler + ["-I" + sysconfig.get_config_var("INCLUDEPY"), source, "-o", program] + link,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
        timeout=120,
    )
    assert build.returncode == 0, build.stdout
    # The program is no python executable in the installation: say where the library is.
    home = sys.base_prefix if sys.base_prefix == sys.base_exec_prefix else (
        sys.base_prefix + os.pathsep + sys.base_exec_prefix)
    return run_child([program, textwrap.dedent(first), textwrap.dedent(second)], cwd, child_env(PYTHONHOME=home))


def test_import_after_the_runtime_was_finalised_and_initialised_again_is_refused(tmp_path):
    result = run_reinitialising(
        """
        import lib_zad.kv_iter as m

        class Store:
            def __init__(self, items):
                self.items = sorted(items)
            def RangeIter(self, key_from=None, key_to=None, include_value=True, reverse=False):
                return iter([(k, v) for k, v in self.items
                             if (key_from is None or k >= key_from) and (key_to is None or k <= key_to)])

        print("first:", m.select_prefix_closure(b"ab"), flush=True)
        store = Store([(b"a", b"1"), (b"b", b"2"), (b"c", b"3"), (b"d", b"4")])
        it = m.ldb_range_iter(store, b"a", b"c", True, False, True, True, False)
        rows = []
        while it.has_next():
            rows.append(it.get_next())
        print("first:", rows, it.get_next(), flush=True)
        """,
        """
        import sys
        for attempt in (1, 2):
            try:
                import lib_zad.kv_iter as m
            except BaseException as exc:
                print("second:", type(exc).__name__, exc, flush=True)
            else:
                try:
                    print("second: imported", m.select_prefix_closure(b"ab"), flush=True)
                except BaseException as exc:
                    print("second: imported, then", type(exc).__name__, exc, flush=True)
            print("second:", "lib_zad.kv_iter" in sys.modules, flush=True)
        """,
        cwd=tmp_path,
    )
    assert lines_of(result) == [
        "first: b'ac'",
        "first: [[b'a', b'1'], [b'b', b'2']] None",
        "second: ImportError " + INTERPRETER_CHANGE,
        "second: False",
        "second: ImportError " + INTERPRETER_CHANGE,
        "second: False",
    ]
