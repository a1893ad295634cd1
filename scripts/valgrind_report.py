"""Reads memcheck XML files and prints the errors that belong to lib_zad.kv_iter.

    python scripts/valgrind_report.py VG_XML...

An error belongs to the module when one of its stacks (where it happened, where the
block was freed or allocated) reaches a frame in kv_iter*.so before the first frame
of the bytecode loop: the C path from the module to the error runs no Python code.
Errors under Python code that the module called back (a cursor's __next__, a key's
__eq__) are the interpreter's and the tests' own, as are those with no module frame.
Exit status 1 when any error other than a leak belongs to the module, 0 otherwise;
definite leaks allocated under the module are printed, the others only counted.
"""
import collections
import re
import sys
import xml.etree.ElementTree as ET

MODULE_OBJECT = re.compile(r"/kv_iter[^/]*\.so$")
BYTECODE_LOOP = {"_PyEval_EvalFrameDefault", "_PyEval_EvalFrame", "PyEval_EvalFrameEx"}


def frames(stack):
    return [
        {
            "fn": frame.findtext("fn") or "???",
            "obj": frame.findtext("obj") or "",
            "file": frame.findtext("file"),
            "line": frame.findtext("line"),
        }
        for frame in stack.findall("frame")
    ]


def reaches_module(stack_frames):
    for frame in stack_frames:
        if frame["fn"] in BYTECODE_LOOP:
            return False
        if MODULE_OBJECT.search(frame["obj"]):
            return True
    return False


def describe(frame):
    where = "%s:%s" % (frame["file"], frame["line"]) if frame["file"] else frame["obj"].rsplit("/", 1)[-1]
    return "%s (%s)" % (frame["fn"], where)


def read(path):
    """(pid, error element) for every error in one XML file; a file cut short by a
    killed process yields what it has."""
    pid = None
    try:
        for _, element in ET.iterparse(path):
            if element.tag == "pid" and pid is None:
                pid = element.text
            elif element.tag == "error":
                yield pid, element
    except ET.ParseError:
        pass


def main(paths):
    ours, leaks, others = [], [], collections.Counter()
    for path in paths:
        for pid, error in read(path):
            kind = error.findtext("kind")
            what = error.findtext("xwhat/text") or error.findtext("what") or ""
            # The first stack is where it happened; each later one follows the auxwhat
            # that says what it is ("Address ... is inside a block ... free'd").
            stacks, label = [], ""
            for child in error:
                if child.tag == "auxwhat":
                    label = child.text or ""
                elif child.tag == "stack":
                    stacks.append((label, frames(child)))
                    label = ""
            if not any(reaches_module(st) for _, st in stacks):
                others[kind] += 1
            elif kind.startswith("Leak_"):
                leaks.append((path, pid, kind, what, stacks))
            else:
                ours.append((path, pid, kind, what, stacks))
    if leaks:
        # Shown, never failing: a leak's stack is where its block was first allocated,
        # and CPython recycles frame and other blocks through free lists, so a block the
        # module allocated may be lost in some other use. Reference leaks are what
        # run-debug-refleaks.sh measures exactly.
        print("---- definite leaks allocated under lib_zad.kv_iter (for information):")
        show(leaks, 12)
    show(ours, 25)
    noise = ", ".join("%d %s" % (n, kind) for kind, n in sorted(others.items())) or "none"
    print("valgrind: %d error(s) in lib_zad.kv_iter, %d definite leak record(s) allocated under it; "
          "elsewhere (not counted): %s" % (len(ours), len(leaks), noise))
    return 1 if ours else 0


def show(errors, depth):
    for path, pid, kind, what, stacks in errors:
        print("==== %s in pid %s (%s): %s" % (kind, pid, path, what))
        for label, st in stacks:
            if label:
                print("  %s" % label)
            for frame in st[:depth]:
                print("    %s" % describe(frame))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
