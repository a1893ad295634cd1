"""select_prefix_closure: the same-length big-endian increment of a prefix, or None."""
import collections

import pytest
from hypothesis import given
from hypothesis import strategies as st

import lib_zad.kv_iter as kv
from conftest import kv_frames

closure = kv.select_prefix_closure
FRAMES = ["lib_zad.kv_iter.select_prefix_closure"]

WORKED = [
    ("", None),
    ("ff", None),
    ("ff ff ff", None),
    ("00", "01"),
    ("61", "62"),
    ("fe", "ff"),
    ("00 00", "00 01"),
    ("61 62", "61 63"),
    ("61 ff", "62 00"),
    ("ff 61", "ff 62"),
    ("01 ff ff", "02 00 00"),
    ("12 fe ff", "12 ff 00"),
    ("ff 00 ff", "ff 01 00"),
    ("7f ff ff ff", "80 00 00 00"),
]


class BytesPrefix(bytes):
    pass


class BytearrayPrefix(bytearray):
    pass


class Journal:
    """A sequence of integers that slices to bytes, recording every access in order."""

    def __init__(self, *items):
        self.items = list(items)
        self.events = []

    def __len__(self):
        self.events.append("len")
        return len(self.items)

    def __getitem__(self, index):
        if isinstance(index, slice):
            self.events.append(("slice", index.indices(len(self.items))))
            return bytes(self.items[index])
        self.events.append(("item", index))
        return self.items[index]


class Head:
    """What a Journal's slice may return instead: records what is joined to it."""

    def __init__(self):
        self.joined = []

    def __add__(self, other):
        self.joined.append(other)
        return self


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Raised:
    """An element that is raised by its own addition, to an object with __index__."""

    __hash__ = None

    def __eq__(self, other):
        return False

    def __add__(self, other):
        return Index(0x40 + other)

    def __radd__(self, other):
        return Index(0x50)


class LikeMax:
    """An element that is not an integer but equals 255."""

    __hash__ = None

    def __eq__(self, other):
        return other == 255


def fails(prefix, error):
    with pytest.raises(error) as excinfo:
        closure(prefix)
    assert kv_frames(excinfo.value) == FRAMES
    return str(excinfo.value)


@pytest.mark.parametrize("prefix, result", WORKED, ids=[p or "empty" for p, _ in WORKED])
def test_worked_examples(prefix, result):
    got = closure(bytes.fromhex(prefix))
    if result is None:
        assert got is None
    else:
        assert type(got) is bytes and got == bytes.fromhex(result)


@pytest.mark.parametrize("prefix, result", WORKED, ids=[p or "empty" for p, _ in WORKED])
def test_bytearray_prefix_gives_a_bytearray_and_stays_unchanged(prefix, result):
    given_prefix = bytearray.fromhex(prefix)
    got = closure(given_prefix)
    assert given_prefix == bytearray.fromhex(prefix)
    if result is None:
        assert got is None
    else:
        assert type(got) is bytearray and got == bytes.fromhex(result) and got is not given_prefix


@pytest.mark.parametrize("prefix_type, result_type", [(BytesPrefix, bytes), (BytearrayPrefix, bytearray)])
def test_subclass_prefix_gives_the_type_of_slicing_and_joining(prefix_type, result_type):
    got = closure(prefix_type(b"a\xff"))
    assert type(got) is result_type and got == b"b\x00"
    assert closure(prefix_type(b"\xff\xff")) is None


@pytest.mark.parametrize("n", [1, 2, 3, 8, 300])
def test_all_ff_prefixes_have_no_closure(n):
    assert closure(b"\xff" * n) is None
    assert closure(bytearray(b"\xff" * n)) is None
    assert closure([255] * n) is None


@pytest.mark.parametrize("prefix", [b"", bytearray(), "", [], (), collections.deque()], ids=repr)
def test_empty_prefix_of_any_type_has_no_closure(prefix):
    assert closure(prefix) is None


@given(st.binary(max_size=12))
def test_closure_is_the_same_length_increment(prefix):
    n = len(prefix)
    value = int.from_bytes(prefix, "big") + 1
    expected = None if n == 0 or value == 1 << (8 * n) else value.to_bytes(n, "big")
    assert closure(prefix) == expected
    assert closure(bytearray(prefix)) == expected
    assert closure(BytesPrefix(prefix)) == expected  # element by element, like any sequence


def test_prefix_as_keyword():
    assert closure(prefix=b"a") == b"b"


def test_walk_takes_the_length_once_and_reads_the_raised_element_twice():
    prefix = Journal(1, 0x61, 255, 255)
    assert closure(prefix) == b"\x01b\x00\x00"
    assert prefix.events == ["len", ("item", 3), ("item", 2), ("item", 1), ("item", 1), ("slice", (0, 1, 1))]


def test_raised_element_is_the_left_operand_and_goes_through_index_conversion():
    assert closure(Journal(1, Raised(), 255)) == b"\x01A\x00"


def headed(*items):
    """A Journal whose slice is a Head."""
    head = Head()

    class HeadJournal(Journal):
        def __getitem__(self, index):
            return head if isinstance(index, slice) else super().__getitem__(index)

    return HeadJournal(*items), head


@pytest.mark.parametrize("items, joined", [((7, 0x61, 255), [b"b", b"\x00"]), ((0x61,), [b"b", b""])])
def test_result_is_joined_from_left_to_right(items, joined):
    prefix, head = headed(*items)
    assert closure(prefix) is head
    assert head.joined == joined and all(type(part) is bytes for part in head.joined)


def test_elements_are_compared_with_255_by_host_equality():
    assert closure(Journal(1, LikeMax())) == b"\x02\x00"


@pytest.mark.parametrize("prefix", ["a", "ab", "\xff"])
def test_text_prefix(prefix):
    assert fails(prefix, TypeError) == 'can only concatenate str (not "int") to str'


@pytest.mark.parametrize(
    "prefix, error, message",
    [
        ([-2], ValueError, "byte must be in range(0, 256)"),
        ([-2, 255], ValueError, "byte must be in range(0, 256)"),
        ([255, 300], ValueError, "byte must be in range(0, 256)"),
        ([1, 255], TypeError, 'can only concatenate list (not "bytes") to list'),
        ([-1], TypeError, 'can only concatenate list (not "bytes") to list'),
        ([254], TypeError, 'can only concatenate list (not "bytes") to list'),
        ([0, 0], TypeError, 'can only concatenate list (not "bytes") to list'),
        ((1,), TypeError, 'can only concatenate tuple (not "bytes") to tuple'),
        ([True], TypeError, 'can only concatenate list (not "bytes") to list'),
    ],
)
def test_list_and_tuple_prefixes(prefix, error, message):
    assert fails(prefix, error) == message


@pytest.mark.parametrize(
    "element, error, message",
    [
        (2 ** 63 - 2, ValueError, "byte must be in range(0, 256)"),
        (2 ** 63 - 1, OverflowError, "Python int too large to convert to C ssize_t"),
        (2 ** 70, OverflowError, "Python int too large to convert to C ssize_t"),
        (-(2 ** 63) - 1, ValueError, "byte must be in range(0, 256)"),
        (-(2 ** 63) - 2, OverflowError, "Python int too large to convert to C ssize_t"),
    ],
)
def test_sum_beyond_a_signed_64_bit_integer(element, error, message):
    assert fails([element], error) == message


@pytest.mark.parametrize(
    "element, message",
    [
        (1.5, "'float' object cannot be interpreted as an integer"),
        (b"a", "can't concat int to bytes"),  # the addition itself fails
    ],
)
def test_element_whose_sum_is_no_integer(element, message):
    assert fails([element], TypeError) == message


@pytest.mark.parametrize(
    "prefix, message",
    [(None, "object of type 'NoneType' has no len()"), (5, "object of type 'int' has no len()"),
     (object(), "object of type 'object' has no len()")],
)
def test_prefix_without_length(prefix, message):
    assert fails(prefix, TypeError) == message


@pytest.mark.parametrize("prefix", [collections.deque([1]), collections.deque([0x61, 255])])
def test_prefix_without_mapping_subscription_cannot_be_sliced(prefix):
    assert fails(prefix, TypeError) == "'collections.deque' object is unsliceable"


def test_all_255_deque_needs_no_slice():
    assert closure(collections.deque([255, 255])) is None


def test_element_comparison_that_raises():
    error = ArithmeticError("no comparison")

    class Hostile:
        __hash__ = None

        def __eq__(self, other):
            raise error

    with pytest.raises(ArithmeticError) as excinfo:
        closure([Hostile()])
    assert excinfo.value is error and kv_frames(excinfo.value) == FRAMES


def test_memoryview_prefix_fails_at_the_join():
    assert fails(memoryview(b"ab"), TypeError) == "unsupported operand type(s) for +: 'memoryview' and 'bytes'"
