"""Shared fixtures: in-memory stores with RangeIter, and scripted cursors."""
import contextlib
import itertools
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import warnings
from typing import Iterator

import pytest

import lib_zad.kv_iter as kv
from lib_zad.handles import HandleClosedError


class MemoryStore:
    """A database handle over a sorted list, with the classic binding's RangeIter:
    both bounds inclusive, None an open end, descending from key_to when reverse is
    true, (key, value) tuples with values and bare keys without. Records every call."""

    def __init__(self, items=()):
        self.items = sorted(dict(items).items())
        self.calls = []

    def RangeIter(self, key_from=None, key_to=None, include_value=True, reverse=False):
        self.calls.append(dict(key_from=key_from, key_to=key_to, include_value=include_value, reverse=reverse))
        rows = [
            (k, v)
            for k, v in self.items
            if (key_from is None or k >= key_from) and (key_to is None or k <= key_to)
        ]
        if reverse:
            rows.reverse()
        return iter(rows if include_value else [k for k, _ in rows])


class CursorStore:
    """A handle whose RangeIter returns a given cursor object, recording the call."""

    def __init__(self, cursor):
        self.cursor = cursor
        self.calls = []

    def RangeIter(self, **kwargs):
        self.calls.append(kwargs)
        return self.cursor


class ReleaseHook:
    """A value that runs `hook` when its last reference goes (and reads as b"dropped")."""

    def __init__(self, hook):
        self.hook = hook

    def __bytes__(self):
        return b"dropped"

    def __del__(self):
        self.hook()


class Colliding:
    """A dict key (of a class namespace or an instance dict) that hashes like `name`: looking
    that name up there compares it with this key, which runs `act` (once armed) and then differs."""

    def __init__(self, name):
        self.name = name
        self.act = None

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        act, self.act = self.act, None
        if act is not None:
            act()
        return False


class ScriptedCursor:
    """An iterator over a list of entries, where an entry that is an exception instance
    is raised instead of returned, and a callable entry is called (with the cursor) and
    its result returned. Counts how often it was advanced."""

    def __init__(self, entries):
        self.entries = list(entries)
        self.advanced = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.advanced += 1
        if not self.entries:
            raise StopIteration
        entry = self.entries.pop(0)
        if isinstance(entry, BaseException):
            raise entry
        if callable(entry) and not isinstance(entry, (bytes, bytearray, tuple, list)):
            return entry(self)
        return entry


def cursor_changing_at(entries, at, change):
    """A ScriptedCursor over entries whose __next__ runs change() before it yields entry `at`."""
    entries = list(entries)

    def hooked(cursor, entry=entries[at]):
        change()
        return entry

    entries[at] = hooked
    return ScriptedCursor(entries)


def no_more_rows():
    return False


def answer_false_on_the_instance(scan):
    """Gives the scan a has_next of its own that answers False."""
    scan.has_next = no_more_rows


def drain(scan):
    """All rows of a scan, by the usual has_next/get_next loop."""
    rows = []
    while scan.has_next():
        rows.append(scan.get_next())
    return rows


def state(scan):
    """The lookahead state attributes, for exact comparisons."""
    return (scan.cur_kv, scan.val_set, scan.iter_finish)


@pytest.fixture
def kv_module():
    return kv


@pytest.fixture
def store():
    return MemoryStore(
        [
            (b"a", b"1"),
            (b"ab", b"2"),
            (b"ab\xff", b"3"),
            (b"ac", b"4"),
            (b"b", b"5"),
            (b"b\x00", b"6"),
        ]
    )


class NoTruth:
    """An object whose truth test raises `error` (a flag or a comparison result)."""

    def __init__(self):
        self.error = RuntimeError("no truth value")

    def __bool__(self):
        raise self.error


def kv_frames(exc):
    """The function names of the module's traceback entries on `exc`, outermost first."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "lib_zad/kv_iter":
            names.append(code.co_name)
        tb = tb.tb_next
    return names


def journalled(cls):
    """A new subclass of `cls` whose instances log every attribute read ("get", name) and
    write ("set", name) in the class-level list `journal`, in order."""

    class Journalled(cls):
        journal = []

        def __getattribute__(self, name):
            if name != "journal":
                type(self).journal.append(("get", name))
            return object.__getattribute__(self, name)

        def __setattr__(self, name, value):
            type(self).journal.append(("set", name))
            object.__setattr__(self, name, value)

    return Journalled


def keyed_type(name, bases, namespace):
    """type(name, bases, namespace) for a namespace holding keys that are not str, which
    3.13 warns of (and which the hostile-class tests mean to hold)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return type(name, bases, namespace)


# Empties the host's type cache, restarting its tag counter before 3.11: from 3.13 through the
# function that replaced the deprecated sys._clear_type_cache().
clear_type_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def run_in_child(code, timeout=120):
    """(stdout, stderr, exit status) of `code` run by a new interpreter that imports the
    package under test: a crash there is a failure here. It runs from the directory that
    holds the package, not from a temporary one, whose record the refleak hunt would count.
    The timeout is a safety net against a hung child, not a measurement."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          cwd=str(pathlib.Path(kv.__file__).parents[1]), timeout=timeout)
    return done.stdout, done.stderr, done.returncode


def parent_goes_on(handle, snap, cursor, snap_cursor, old, reopen):
    """After a forked child used the handle: the parent goes on where it was, its snapshot
    whole while every row is written anew, and the store reopens with the last rows."""
    assert next(cursor) == old[1] and next(snap_cursor) == old[-2]
    for round in range(5):
        handle.put_many((k, b"new%d" % round) for k, _ in old)
    assert list(snap.RangeIter()) == old
    handle.close()
    with reopen() as again:
        assert list(again.RangeIter()) == [(k, b"new4") for k, _ in old]


def in_forked_child(child):
    """What child() returns (through JSON), run in a forked child of this process, which
    leaves by os._exit: nothing of pytest's runs there."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            out = json.dumps(child()).encode()
        except BaseException as e:  # noqa: B036
            out, code = json.dumps(repr(e)).encode(), 1
        try:
            os.write(write_end, out)
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        out = pipe.read()
    _, status = os.waitpid(pid, 0)
    result = json.loads(out)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, (status, result)
    return result


@contextlib.contextmanager
def threads_switch_often() -> Iterator[None]:
    """A switch between nearly any two steps, so that a close() from another thread lands
    anywhere between them."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


def close_while_stepping(handle, steps, round):
    """Runs each of ``steps`` over and over on a thread of its own while ``handle`` is closed:
    by this thread or, depending on ``round``, by one of the stepping threads after ``round``
    of its steps.  Every step must then meet the close (a cursor at its end may stop first);
    any other error, or none, is the fault."""
    shown = repr(handle)
    outcomes = []
    ready = threading.Barrier(len(steps) + 1)
    closer = round % (len(steps) + 1)

    def run(n, step):
        ready.wait()
        try:
            for count in itertools.count():
                step()
                if n == closer and count == round:
                    handle.close()
        except HandleClosedError as e:
            outcomes.append(str(e))
        except BaseException as e:  # noqa: B036 - any other is the fault
            outcomes.append(repr(e))

    threads = [threading.Thread(target=run, args=(n, step)) for n, step in enumerate(steps, 1)]
    for t in threads:
        t.start()
    ready.wait()
    if closer == 0:
        handle.close()
    for t in threads:
        t.join()
    ended = "StopIteration()"
    assert [o for o in outcomes if o != ended] == [shown + " is closed"] * (len(steps) - outcomes.count(ended)), round


def failures(calls):
    """What each call raised, as [class name, message]."""
    out = {}
    for name, call in calls.items():
        try:
            call()
            out[name] = ["no error", ""]
        except Exception as e:
            out[name] = [type(e).__name__, str(e)]
    return out
