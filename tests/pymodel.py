"""The scans written in plain Python, for tests and benchmarks only.

These classes behave as lib_zad.kv_iter does, step for step: every attribute is
read anew where it is used and in the same order, every flag is truth-tested
once where it is read, and names are resolved in this module's globals at call
time. test_differential.py runs them side by side with the extension; the
benchmarks use them as the pure-Python baseline.

Not modelled: argument-binding error messages and traceback entries (the host
makes its own here), and select_prefix_closure's "object is unsliceable" error,
which only C types that index but cannot slice (collections.deque) reach.
"""

import operator

__all__ = ["select_prefix_closure", "ldb_range_iter", "ldb_prefix_iterator", "ldb_iterator"]

_SSIZE_MIN = -(1 << 63)
_SSIZE_MAX = (1 << 63) - 1


def _byte_value(number):
    # bytearray.append's check, except that numbers beyond a signed 64-bit
    # integer raise OverflowError as the module's conversion does.
    number = operator.index(number)
    if not _SSIZE_MIN <= number <= _SSIZE_MAX:
        raise OverflowError("Python int too large to convert to C ssize_t")
    if not 0 <= number <= 255:
        raise ValueError("byte must be in range(0, 256)")
    return number


def select_prefix_closure(prefix):
    """The same-length big-endian increment of prefix, or None when there is none."""
    buf = bytearray()  # one 0x00 for every trailing 0xFF
    for i in range(len(prefix) - 1, -1, -1):
        if prefix[i] == 255:
            buf.append(0)
            continue
        x = bytearray()
        x.append(_byte_value(prefix[i] + 1))
        return prefix[:i] + bytes(x) + bytes(buf)
    return None


def _next_or_none(cursor):
    """One step of the store cursor: its next entry, or None at its end."""
    step = getattr(type(cursor), "__next__", None)
    if step is None:
        raise TypeError("%s object is not an iterator" % type(cursor).__name__)
    try:
        return step(cursor)
    except StopIteration:
        return None


def _read_entry(entry, read_values):
    """(key, value) of a store entry as bytes; value is None when not read."""
    if isinstance(entry, (bytes, bytearray)):
        # A bare key, as the classic binding yields without values.
        if read_values:
            raise TypeError(
                "store cursor entry is a bare key of type '%s', but values were asked for: "
                "entries must be (key, value) pairs when include_value is true" % type(entry).__name__
            )
        return bytes(entry), None
    key = bytes(entry[0])
    if not read_values:
        return key, None
    return key, bytes(entry[1])


def _same_key(key, bound):
    return bound is not None and bool(key == bound)


# has_next is written out in each scan class rather than shared: it runs once
# per row, and a shared helper would cost a call per row and per entry.


class ldb_range_iter:
    def __init__(self, db_ref, start, stop, include_start, include_stop, include_key, include_value, reverse):
        self.db_it = db_ref.RangeIter(key_from=start, key_to=stop, include_value=include_value, reverse=reverse)
        self.start = start
        self.stop = stop
        self.include_start = include_start
        self.include_stop = include_stop
        self.include_key = include_key
        self.include_value = include_value
        self.reverse = reverse
        self.cur_kv = []
        self.val_set = False
        self.iter_finish = False

    def has_next(self):
        if self.iter_finish:
            return False
        if self.val_set:
            return True
        read_values = bool(self.include_value)
        while True:
            entry = _next_or_none(self.db_it)
            # The entry's own equality decides, so this is not an identity test.
            if entry == None:  # noqa: E711
                self.iter_finish = True
                return False
            key, value = _read_entry(entry, read_values)
            # Bounds are matched by equality only: the cursor does the ordering.
            if _same_key(key, self.start) and not self.include_start:
                continue
            if _same_key(key, self.stop) and not self.include_stop:
                continue
            break
        if self.include_key:
            row = [key, value] if read_values else [key]
        else:
            row = [value] if read_values else []
        self.cur_kv = row
        self.val_set = True
        return True

    def get_next(self):
        if not self.has_next():
            return None
        self.val_set = False
        return self.cur_kv


class ldb_prefix_iterator:
    def __init__(self, db_ref, prefix, include_key, include_value, reverse):
        closure = select_prefix_closure(prefix)
        self.db_it = db_ref.RangeIter(key_from=prefix, key_to=closure, include_value=include_value, reverse=reverse)
        self.start = prefix
        self.stop = closure
        self.include_key = include_key
        self.include_value = include_value
        self.reverse = reverse
        self.cur_kv = []
        self.val_set = False
        self.iter_finish = False

    def has_next(self):
        if self.iter_finish:
            return False
        if self.val_set:
            return True
        read_values = bool(self.include_value)
        while True:
            entry = _next_or_none(self.db_it)
            if entry == None:  # noqa: E711
                self.iter_finish = True
                return False
            key, value = _read_entry(entry, read_values)
            # The range given to RangeIter also holds keys without the prefix
            # (the closure itself, and shorter keys after a trailing 0xFF).
            prefix = self.start
            if prefix != key[: len(prefix)]:
                continue
            break
        if self.include_key:
            row = [key, value] if read_values else [key]
        else:
            row = [value] if read_values else []
        self.cur_kv = row
        self.val_set = True
        return True

    def get_next(self):
        if not self.has_next():
            return None
        self.val_set = False
        return self.cur_kv


class ldb_iterator:
    def __init__(
        self,
        db_ref,
        start=None,
        stop=None,
        prefix=None,
        include_start=True,
        include_stop=False,
        include_key=True,
        include_value=True,
        reverse=False,
    ):
        # prefix's own inequality decides, so this is not an identity test.
        if prefix != None:  # noqa: E711
            self.base_it = ldb_prefix_iterator(db_ref, prefix, include_key, include_value, reverse)
        else:
            self.base_it = ldb_range_iter(
                db_ref, start, stop, include_start, include_stop, include_key, include_value, reverse
            )

    def has_next(self):
        return self.base_it.has_next()

    def get_next(self):
        return self.base_it.get_next()
