"""Explicit-lookahead scans over an ordered key-value store.

Each scan reads the cursor that its handle's `RangeIter` returns and offers two
calls: `has_next()`, true while a row is available, and `get_next()`, which returns
that row and consumes it, or `None` once the scan is over. Rows are new lists of
`bytes`: `[key, value]`, `[key]`, `[value]` or `[]`, as `include_key` and
`include_value` ask.

The module is written in C++; these docstrings live only in this stub (the module's
own objects have none).
"""

from typing import Any, Dict, Iterator, List, Optional, Union, overload

from lib_zad import SupportsRangeIter

# The types are spelled out, not aliased, so that a checker's messages and the rendered
# reference show them as they are.  Bounds and flags are typed as store clients type their
# RangeIter (Optional[bytes], bool); at run time the scans take any byte string and any
# object for its truth value.

@overload
def select_prefix_closure(prefix: bytearray) -> Optional[bytearray]: ...
@overload
def select_prefix_closure(prefix: bytes) -> Optional[bytes]:
    """The upper bound of a prefix scan: `prefix` incremented at its last byte, with
    the same length.

    A trailing `0xFF` byte becomes `0x00` and the carry moves left:
    `b"ab"` → `b"ac"`, `b"a\\xff"` → `b"b\\x00"`. An empty or all-`0xFF` prefix has no
    such bound: `None`. The result has the prefix's type (`bytes` or `bytearray`).
    A prefix that is not a byte string raises the host's own error, such as
    `ValueError: byte must be in range(0, 256)` or `TypeError: '...' object is
    unsliceable`.
    """

class ldb_range_iter:
    """A range scan: the rows from `start` to `stop` in key order.

    The cursor is `db_ref.RangeIter(key_from=start, key_to=stop,
    include_value=include_value, reverse=reverse)`, which sets the range (both ends
    inclusive, `None` an open end) and the order (descending when `reverse`). The
    scan then drops the entry whose key equals `start` unless `include_start`, and the
    one equal to `stop` unless `include_stop`, in either direction.

    All eight arguments are required; `ldb_iterator` gives them defaults. The state
    lives in the public attributes below, which every call reads anew.
    """

    db_it: Iterator[Any]
    """The store cursor, from `db_ref.RangeIter(...)`."""
    start: Optional[Any]
    """The lower bound as passed (`None`: open)."""
    stop: Optional[Any]
    """The upper bound as passed (`None`: open)."""
    include_start: Any
    """Whether a key equal to `start` is kept, as passed."""
    include_stop: Any
    """Whether a key equal to `stop` is kept, as passed."""
    include_key: Any
    """Whether rows carry the key, as passed."""
    include_value: Any
    """Whether rows carry the value, as passed (also handed to `RangeIter`)."""
    reverse: Any
    """Whether the scan runs from the top down, as passed (also handed to `RangeIter`)."""
    cur_kv: List[bytes]
    """The pending row, or the last one handed out."""
    val_set: bool
    """Whether `cur_kv` holds a row not yet handed out."""
    iter_finish: bool
    """Whether the cursor is exhausted; once true the scan stays over."""
    def __init__(
        self,
        db_ref: SupportsRangeIter,
        start: Optional[bytes],
        stop: Optional[bytes],
        include_start: bool,
        include_stop: bool,
        include_key: bool,
        include_value: bool,
        reverse: bool,
    ) -> None:
        """Opens the cursor at once; an error from `db_ref.RangeIter` passes through."""
    def has_next(self) -> bool:
        """`True` while a row is available (reading ahead from the cursor if need be)."""
    def get_next(self) -> Optional[List[bytes]]:
        """The next row, consumed, or `None` once the scan is over (for good)."""

class ldb_prefix_iterator:
    """A prefix scan: the rows whose keys begin with `prefix`, in key order.

    The cursor is `db_ref.RangeIter(key_from=prefix,
    key_to=select_prefix_closure(prefix), include_value=include_value,
    reverse=reverse)`; the scan keeps exactly the keys that begin with `prefix`, so
    the closure itself (a key of the same length) is never a row. The empty prefix
    scans the whole store.

    All five arguments are required; `ldb_iterator` gives them defaults.
    """

    db_it: Iterator[Any]
    """The store cursor, from `db_ref.RangeIter(...)`."""
    start: bytes
    """The prefix as passed."""
    stop: Optional[bytes]
    """`select_prefix_closure(prefix)`: the cursor's upper bound, or `None`."""
    include_key: Any
    """Whether rows carry the key, as passed."""
    include_value: Any
    """Whether rows carry the value, as passed (also handed to `RangeIter`)."""
    reverse: Any
    """Whether the scan runs from the top down, as passed (also handed to `RangeIter`)."""
    cur_kv: List[bytes]
    """The pending row, or the last one handed out."""
    val_set: bool
    """Whether `cur_kv` holds a row not yet handed out."""
    iter_finish: bool
    """Whether the scan is over; once true it stays over."""
    def __init__(
        self,
        db_ref: SupportsRangeIter,
        prefix: bytes,
        include_key: bool,
        include_value: bool,
        reverse: bool,
    ) -> None:
        """Opens the cursor at once; an error from `db_ref.RangeIter` passes through."""
    def has_next(self) -> bool:
        """`True` while a row is available (reading ahead from the cursor if need be)."""
    def get_next(self) -> Optional[List[bytes]]:
        """The next row, consumed, or `None` once the scan is over (for good)."""

class ldb_iterator:
    """The façade: one scan built from options that all have defaults.

    With `prefix` given (any byte string, the empty one too) it is
    `ldb_prefix_iterator(db_ref, prefix, include_key, include_value, reverse)`, and
    `start`, `stop` and the bound flags are ignored; with `prefix` `None` it is
    `ldb_range_iter(db_ref, start, stop, include_start, include_stop, include_key,
    include_value, reverse)`. `has_next` and `get_next` call that scan's own.
    """

    base_it: Union[ldb_range_iter, ldb_prefix_iterator]
    """The scan this façade reads."""
    @overload
    def __init__(
        self,
        db_ref: SupportsRangeIter,
        start: Optional[bytes] = None,
        stop: Optional[bytes] = None,
        prefix: None = None,
        include_start: bool = True,
        include_stop: bool = False,
        include_key: bool = True,
        include_value: bool = True,
        reverse: bool = False,
    ) -> None: ...
    @overload
    def __init__(
        self,
        db_ref: SupportsRangeIter,
        start: None = None,
        stop: None = None,
        prefix: bytes = ...,
        *,
        include_key: bool = True,
        include_value: bool = True,
        reverse: bool = False,
    ) -> None:
        """Builds the scan (see the class) and keeps it as `base_it`. Of the two forms,
        the prefix scan's leaves out `start`, `stop`, `include_start` and
        `include_stop`, which it would ignore: a type checker flags them there."""
    def has_next(self) -> bool:
        """`base_it.has_next()`: `True` while a row is available."""
    def get_next(self) -> Optional[List[bytes]]:
        """`base_it.get_next()`: the next row, or `None` once the scan is over."""

__test__: Dict[Any, Any]
"""Empty: the module has no doctests."""
