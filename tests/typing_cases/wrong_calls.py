"""Calls a type checker must flag, one per line marked ``# wrong``; tests/test_typing.py
checks that mypy --strict and basedpyright flag exactly these lines."""
from typing import Iterator, List, Optional, Tuple, Union

from lib_zad import SupportsRangeIter
from lib_zad.kv_iter import ldb_iterator, ldb_prefix_iterator, ldb_range_iter, select_prefix_closure


class NoRangeIter:
    def get(self, key: bytes) -> Optional[bytes]:
        return None


class NoReverse:
    def RangeIter(
        self,
        key_from: Optional[Union[bytes, bytearray]] = None,
        key_to: Optional[Union[bytes, bytearray]] = None,
        include_value: object = True,
    ) -> Iterator[Tuple[bytes, bytes]]:
        return iter([])


def calls(db: SupportsRangeIter) -> None:
    ldb_iterator(NoRangeIter())  # wrong: no RangeIter
    ldb_iterator(NoReverse())  # wrong: RangeIter without reverse
    ldb_iterator(db, stopp=b"z")  # wrong: no such keyword
    ldb_iterator(db, prefix="user:")  # wrong: a str prefix
    ldb_range_iter(db, b"a", b"z")  # wrong: all eight arguments are required
    ldb_prefix_iterator(db, b"user:", True, True, False, True)  # wrong: one too many
    select_prefix_closure("ab")  # wrong: a str for the closure
    row: List[bytes] = ldb_iterator(db).get_next()  # wrong: None once the scan is over
    size: int = len(ldb_range_iter(db, None, None, True, False, True, True, False).get_next())  # wrong: may be None
    done: str = ldb_iterator(db).has_next()  # wrong: a bool
    ldb_iterator(db).base_it.prefix = b"user:"  # wrong: the scans have no such attribute
    closure: bytes = select_prefix_closure(b"ab")  # wrong: None for an all-0xFF prefix
    ldb_iterator(db, prefix=b"u", start=b"a")  # wrong: a prefix and a start
    ldb_iterator(db, prefix=b"u", stop=b"z")  # wrong: a prefix and a stop
    ldb_iterator(db, prefix=b"u", include_start=False)  # wrong: a prefix and a bound flag
    ldb_iterator(db, b"a", None, b"u")  # wrong: a prefix and a start
    print(row, size, done, closure)
