"""How the module's functions and classes look to Python: names, defaults, binding as
descriptors, signatures, and classes that are plain `type` instances."""
import copy
import inspect
import json
import pathlib
import pickle
import subprocess
import sys
import types

import pytest

import lib_zad.kv_iter as kv
from conftest import drain, run_in_child

MODULE = "lib_zad.kv_iter"
CLASS_NAMES = ["ldb_range_iter", "ldb_prefix_iterator", "ldb_iterator"]
METHOD_NAMES = ["__init__", "has_next", "get_next"]

FACADE_DEFAULTS = (None, None, None, True, False, True, True, False)

# (qualified name, signature as inspect prints it)
SIGNATURES = [
    ("select_prefix_closure", "(prefix)"),
    ("ldb_range_iter.__init__", "(self, db_ref, start, stop, include_start, include_stop, include_key, include_value, reverse)"),
    ("ldb_range_iter.has_next", "(self)"),
    ("ldb_range_iter.get_next", "(self)"),
    ("ldb_prefix_iterator.__init__", "(self, db_ref, prefix, include_key, include_value, reverse)"),
    ("ldb_prefix_iterator.has_next", "(self)"),
    ("ldb_prefix_iterator.get_next", "(self)"),
    (
        "ldb_iterator.__init__",
        "(self, db_ref, start=None, stop=None, prefix=None, include_start=True, include_stop=False,"
        " include_key=True, include_value=True, reverse=False)",
    ),
    ("ldb_iterator.has_next", "(self)"),
    ("ldb_iterator.get_next", "(self)"),
]
QUALNAMES = [qualname for qualname, _ in SIGNATURES]


def function(qualname):
    """The function object itself, as it sits in the module or class namespace."""
    if "." not in qualname:
        return vars(kv)[qualname]
    class_name, name = qualname.split(".")
    return vars(getattr(kv, class_name))[name]


@pytest.mark.parametrize("qualname", QUALNAMES)
def test_functions_copy_and_pickle_as_themselves(qualname):
    fn = function(qualname)
    assert copy.copy(fn) is fn
    assert copy.deepcopy([fn]) == [fn] and copy.deepcopy([fn])[0] is fn
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn


def test_a_function_no_longer_at_its_name_does_not_pickle(monkeypatch):
    fn = kv.select_prefix_closure
    monkeypatch.setattr(kv, "select_prefix_closure", lambda prefix: None)
    with pytest.raises(pickle.PicklingError) as excinfo:
        pickle.dumps(fn)
    assert "not the same object as lib_zad.kv_iter.select_prefix_closure" in str(excinfo.value)


@pytest.mark.parametrize("qualname", QUALNAMES)
def test_function_names_module_and_doc(qualname):
    f = function(qualname)
    assert f.__name__ == qualname.split(".")[-1]
    assert f.__qualname__ == qualname
    assert f.__module__ == MODULE
    assert f.__doc__ is None


@pytest.mark.parametrize("qualname", QUALNAMES)
def test_defaults_only_on_the_facade_constructor(qualname):
    defaults = function(qualname).__defaults__
    if qualname == "ldb_iterator.__init__":
        assert type(defaults) is tuple
        assert len(defaults) == 8
        assert all(got is want for got, want in zip(defaults, FACADE_DEFAULTS))
    else:
        assert defaults is None


def test_assigned_defaults_are_reported_but_not_used(store):
    init = kv.ldb_iterator.__init__
    original = init.__defaults__
    replacement = (b"a", b"b", b"a", False, True, False, False, True)
    try:
        init.__defaults__ = replacement
        assert init.__defaults__ is replacement
        facade = kv.ldb_iterator(store)
    finally:
        init.__defaults__ = original
    assert init.__defaults__ == FACADE_DEFAULTS
    # Still the range scan with every original default: prefix None, an open ascending range.
    assert type(facade.base_it) is kv.ldb_range_iter
    assert store.calls == [dict(key_from=None, key_to=None, include_value=True, reverse=False)]
    assert drain(facade)[:2] == [[b"a", b"1"], [b"ab", b"2"]]


def test_assigned_defaults_do_not_make_a_parameter_optional():
    f = kv.select_prefix_closure
    try:
        f.__defaults__ = (b"ab",)
        assert f.__defaults__ == (b"ab",)
        with pytest.raises(TypeError) as excinfo:
            f()
    finally:
        f.__defaults__ = None
    assert f.__defaults__ is None
    assert str(excinfo.value) == "select_prefix_closure() takes exactly 1 positional argument (0 given)"


# ---------------------------------------------------------------- descriptors


@pytest.mark.parametrize("class_name", CLASS_NAMES)
@pytest.mark.parametrize("name", METHOD_NAMES)
def test_read_through_the_class_is_the_function_itself(class_name, name):
    cls = getattr(kv, class_name)
    f = vars(cls)[name]
    assert getattr(cls, name) is f
    assert f.__get__(None, cls) is f


@pytest.mark.parametrize("class_name", CLASS_NAMES)
@pytest.mark.parametrize("name", METHOD_NAMES)
def test_read_through_an_instance_is_a_bound_method(class_name, name):
    cls = getattr(kv, class_name)
    instance = cls.__new__(cls)
    f = vars(cls)[name]
    for bound in (getattr(instance, name), f.__get__(instance, cls), f.__get__(instance)):
        assert type(bound) is types.MethodType
        assert bound.__self__ is instance
        assert bound.__func__ is f


def test_bound_methods_pass_their_instance(store):
    scan = kv.ldb_range_iter(store, b"b", None, True, True, True, False, False)
    has_next, get_next = scan.has_next, scan.get_next
    assert has_next() is True
    row = scan.cur_kv
    assert get_next() is row
    assert row == [b"b"]
    assert drain(scan) == [[b"b\x00"]]
    assert has_next() is False and get_next() is None

    facade = kv.ldb_iterator.__new__(kv.ldb_iterator)
    facade.__init__(store, prefix=b"ac")
    assert facade.base_it.start == b"ac"
    assert drain(facade) == [[b"ac", b"4"]]


def test_any_object_with_the_attributes_serves_as_self(store):
    range_state = types.SimpleNamespace()
    assert kv.ldb_range_iter.__init__(range_state, store, b"ab", b"ac", False, False, True, True, False) is None
    assert kv.ldb_range_iter.has_next(range_state) is True
    assert range_state.cur_kv == [b"ab\xff", b"3"]
    assert kv.ldb_prefix_iterator.has_next(range_state) is True  # pending: any scan's has_next answers the same

    prefix_state = types.SimpleNamespace()
    assert kv.ldb_prefix_iterator.__init__(prefix_state, store, b"b", False, True, False) is None
    assert (prefix_state.start, prefix_state.stop) == (b"b", b"c")
    assert kv.ldb_prefix_iterator.has_next(prefix_state) is True
    assert prefix_state.cur_kv == [b"5"]

    # get_next needs has_next, val_set and cur_kv, wherever they come from.
    row = [b"k"]
    lookahead = types.SimpleNamespace(has_next=lambda: True, cur_kv=row, val_set=True)
    assert kv.ldb_range_iter.get_next(lookahead) is row
    assert lookahead.val_set is False

    facade_state = types.SimpleNamespace()
    assert kv.ldb_iterator.__init__(facade_state, store, b"ac", None) is None
    assert type(facade_state.base_it) is kv.ldb_range_iter
    assert kv.ldb_iterator.get_next(facade_state) == [b"ac", b"4"]
    marker = object()
    facade_state.base_it = types.SimpleNamespace(has_next=lambda: marker)
    assert kv.ldb_iterator.has_next(facade_state) is marker


def test_a_scan_function_runs_on_another_class_instance(store):
    scan = kv.ldb_range_iter(store, None, None, True, True, False, True, False)
    assert kv.ldb_prefix_iterator.get_next(scan) == [b"1"]
    assert kv.ldb_range_iter.get_next(scan) == [b"2"]


# ---------------------------------------------------------------- signatures


@pytest.mark.parametrize("qualname, text", SIGNATURES)
def test_function_signature(qualname, text):
    signature = inspect.signature(function(qualname))
    assert str(signature) == text
    parameters = list(signature.parameters.values())
    assert {p.kind for p in parameters} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    expected_defaults = FACADE_DEFAULTS if qualname == "ldb_iterator.__init__" else ()
    required = len(parameters) - len(expected_defaults)
    assert all(p.default is inspect.Parameter.empty for p in parameters[:required])
    assert all(p.default is want for p, want in zip(parameters[required:], expected_defaults))


@pytest.mark.parametrize(
    "class_name, text",
    [
        ("ldb_range_iter", "(db_ref, start, stop, include_start, include_stop, include_key, include_value, reverse)"),
        ("ldb_prefix_iterator", "(db_ref, prefix, include_key, include_value, reverse)"),
        (
            "ldb_iterator",
            "(db_ref, start=None, stop=None, prefix=None, include_start=True, include_stop=False,"
            " include_key=True, include_value=True, reverse=False)",
        ),
    ],
)
def test_class_signature_is_the_constructor_without_self(class_name, text):
    assert str(inspect.signature(getattr(kv, class_name))) == text


def test_bound_method_signature_drops_self(store):
    scan = kv.ldb_range_iter(store, None, None, True, True, True, True, False)
    assert str(inspect.signature(scan.has_next)) == "()"
    assert str(inspect.signature(scan.get_next)) == "()"
    assert str(inspect.signature(scan.__init__)) == (
        "(db_ref, start, stop, include_start, include_stop, include_key, include_value, reverse)"
    )


# ---------------------------------------------------------------- classes


def _plain_class_like(cls):
    """What type() makes from the same namespace with Python functions: the reference shape."""
    namespace = {"__module__": MODULE, "__qualname__": cls.__name__}
    for name in METHOD_NAMES:
        namespace[name] = lambda self: None
    return type(cls.__name__, (), namespace)


@pytest.fixture(scope="module")
def fresh_class_keys():
    """Each class's namespace keys in order, as the import made them: other tests may delete
    and restore class attributes, which moves them to the end of the class dict."""
    script = (
        "import json, lib_zad.kv_iter as kv; "
        f"print(json.dumps({{n: list(vars(getattr(kv, n))) for n in {CLASS_NAMES!r}}}))"
    )
    # From the directory holding the package under test, so the child imports the same one.
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True,
                         cwd=str(pathlib.Path(kv.__file__).parents[1]))
    return json.loads(out.stdout)


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_class_is_a_plain_type_instance(class_name, fresh_class_keys):
    cls = getattr(kv, class_name)
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__mro__ == (cls, object)
    assert cls.__name__ == class_name
    assert cls.__qualname__ == class_name
    assert cls.__module__ == MODULE
    assert cls.__doc__ is None
    keys = fresh_class_keys[class_name]
    assert keys == list(vars(_plain_class_like(cls)))
    own = [key for key in keys if key not in ("__module__", "__dict__", "__weakref__", "__doc__")]
    assert own == METHOD_NAMES
    assert all(vars(cls)[name] is getattr(cls, name) for name in METHOD_NAMES)
    assert vars(cls)["__module__"] == MODULE


def test_instances_have_an_attribute_dictionary(store):
    scan = kv.ldb_range_iter(store, None, None, True, True, True, True, False)
    state = vars(scan)
    assert state is scan.__dict__
    assert state["db_it"] is scan.db_it
    scan.note = "mine"
    assert state["note"] == "mine"
    facade = kv.ldb_iterator(store)
    assert vars(facade) == {"base_it": facade.base_it}
    prefix_scan = kv.ldb_prefix_iterator(store, b"a", True, True, False)
    prefix_scan.__dict__["extra"] = 1
    assert prefix_scan.extra == 1


def _replaced_init(self, *args, **kwargs):
    self.called_with = (args, kwargs)


# What a class may have changed on it since it was made; each is undone after the call.
CLASS_CHANGES = {
    "__init__ replaced": ("__init__", _replaced_init),
    "__init__ returning a value": ("__init__", lambda self, *args, **kwargs: 7),
    "made abstract": ("__abstractmethods__", frozenset({"missing"})),
}


def _outcome(call):
    try:
        result = call()
    except Exception as exc:  # the very error is the outcome
        return type(exc), str(exc)
    return getattr(result, "called_with", result)


@pytest.mark.parametrize("change", list(CLASS_CHANGES))
@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_calling_a_changed_class_does_what_type_call_does(store, class_name, change):
    name, value = CLASS_CHANGES[change]
    cls = getattr(kv, class_name)

    class Plain:
        def __init__(self, *args, **kwargs):
            pass

    own_init = cls.__dict__["__init__"]
    args, kwargs = (store, b"ab"), {"include_key": False}
    try:
        setattr(cls, name, value)
        setattr(Plain, name, value)
        got = _outcome(lambda: cls(*args, **kwargs))
        expected = _outcome(lambda: Plain(*args, **kwargs))
    finally:
        if name == "__init__":
            cls.__init__ = own_init
        else:
            delattr(cls, name)
    if isinstance(expected, tuple) and expected[0] is TypeError:
        expected = (TypeError, expected[1].replace("Plain", class_name))
    assert got == expected
    # Undone, the class is called as before.
    scan = kv.ldb_iterator(store, prefix=b"ab", include_key=False) if class_name == "ldb_iterator" else (
        kv.ldb_prefix_iterator(store, b"ab", False, True, False) if class_name == "ldb_prefix_iterator"
        else kv.ldb_range_iter(store, b"ab", b"ac", True, False, False, True, False))
    assert type(scan) is cls
    assert drain(scan) == [[b"2"], [b"3"]]


def test_calling_a_class_with_a_new_of_its_own():
    # In a child: a replaced __new__ cannot be undone on a class (the host keeps its slot).
    code = """
import lib_zad.kv_iter as kv
def new(cls, *args, **kwargs):
    print(cls.__name__, args, kwargs)
    return "made"
def make(cls, *args, **kwargs):
    return object.__new__(cls)
for cls in (kv.ldb_range_iter, kv.ldb_prefix_iterator, kv.ldb_iterator):
    cls.__new__ = staticmethod(new)
    assert cls(1, 2, key=3) == "made"  # not an instance: no __init__
    cls.__new__ = staticmethod(make)
    try:
        cls()
    except TypeError as exc:
        print(exc)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          cwd=str(pathlib.Path(kv.__file__).parents[1]))
    assert (done.stdout, done.stderr, done.returncode) == (
        "ldb_range_iter (1, 2) {'key': 3}\n"
        "__init__() takes exactly 9 positional arguments (1 given)\n"
        "ldb_prefix_iterator (1, 2) {'key': 3}\n"
        "__init__() takes exactly 6 positional arguments (1 given)\n"
        "ldb_iterator (1, 2) {'key': 3}\n"
        "__init__() takes at least 2 positional arguments (1 given)\n", "", 0)


def test_subclasses_inherit_and_override(store):
    seen = []

    class Counting(kv.ldb_range_iter):
        def has_next(self):
            seen.append(self.val_set)
            return super().has_next()

    scan = Counting(store, b"ac", None, False, True, True, False, False)
    assert isinstance(scan, kv.ldb_range_iter)
    assert type(scan).__mro__ == (Counting, kv.ldb_range_iter, object)
    # The inherited get_next reaches the overriding has_next.
    assert scan.get_next() == [b"b"]
    assert seen == [False]
    assert drain(scan) == [[b"b\x00"]]

    class Facade(kv.ldb_iterator):
        def __init__(self, db_ref, tag):
            super().__init__(db_ref, prefix=b"ab", include_key=False)
            self.tag = tag

    facade = Facade(store, "t")
    assert facade.tag == "t"
    assert drain(facade) == [[b"2"], [b"3"]]

    class Prefix(kv.ldb_prefix_iterator):
        pass

    assert drain(Prefix(store, b"b", True, False, True)) == [[b"b\x00"], [b"b"]]


# A call whose function and object lose every reference but the caller's while it runs:
# the cursor deletes the method from its class and drops the scan, then raises. The call
# ends with the cursor's error and the function's traceback entry, without a crash.
DROPPED_WHILE_CALLED = """
import gc, traceback
import lib_zad.kv_iter as kv

class Cursor:
    def __iter__(self):
        return self
    def __next__(self):
        delattr(CLASS, NAME)
        holder.clear()
        gc.collect()
        raise ValueError("from the cursor")

class Store:
    def RangeIter(self, **options):
        return Cursor()

CLASS = kv.%s
NAME = %r
holder = [CLASS(Store())] if CLASS is kv.ldb_iterator else [CLASS(Store(), None, None, True, True, True, True, False)]
try:
    getattr(holder[0], NAME)()
except ValueError as exc:
    print([entry.name for entry in traceback.extract_tb(exc.__traceback__)][1:])
print(hasattr(CLASS, NAME))
"""


@pytest.mark.parametrize("class_name, name, entries", [
    ("ldb_range_iter", "has_next", ["lib_zad.kv_iter.ldb_range_iter.has_next", "__next__"]),
    ("ldb_range_iter", "get_next",
     ["lib_zad.kv_iter.ldb_range_iter.get_next", "lib_zad.kv_iter.ldb_range_iter.has_next", "__next__"]),
    ("ldb_iterator", "has_next",
     ["lib_zad.kv_iter.ldb_iterator.has_next", "lib_zad.kv_iter.ldb_range_iter.has_next", "__next__"]),
    ("ldb_iterator", "get_next", ["lib_zad.kv_iter.ldb_iterator.get_next", "lib_zad.kv_iter.ldb_range_iter.get_next",
                                  "lib_zad.kv_iter.ldb_range_iter.has_next", "__next__"]),
])
def test_function_and_object_dropped_by_all_but_the_caller_while_called(class_name, name, entries):
    assert run_in_child(DROPPED_WHILE_CALLED % (class_name, name)) == ("%r\nFalse\n" % entries, "", 0)
