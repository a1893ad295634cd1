"""Calls a type checker must accept: a handle typed the way store clients type their
own iterators, and the façade's range and prefix forms; tests/test_typing.py checks that
mypy --strict and basedpyright report nothing here."""
from typing import Iterator, List, Optional, Tuple, Union

from lib_zad import SupportsRangeIter
from lib_zad.kv_iter import ldb_iterator, ldb_prefix_iterator, ldb_range_iter, select_prefix_closure


class ClientTyped:
    def RangeIter(
        self,
        key_from: Optional[bytes] = None,
        key_to: Optional[bytes] = None,
        include_value: bool = True,
        reverse: bool = False,
    ) -> Iterator[Union[Tuple[bytes, bytes], bytes]]:
        return iter([(b"a", b"1")])


def rows(db: SupportsRangeIter, prefix: Optional[bytes]) -> List[List[bytes]]:
    scans = [
        ldb_iterator(db),
        ldb_iterator(db, b"a", b"z", None, False, True, True, False, True),
        ldb_iterator(db, start=b"a", stop=None, include_stop=True),
        ldb_iterator(db, prefix=b"user:", include_value=False, reverse=True),
        ldb_iterator(db, None, None, b"user:", include_key=False),
        ldb_iterator(db, prefix=prefix),  # either form, decided at run time
    ]
    out = [row for scan in scans for row in iter(scan.get_next, None)]
    out += iter(ldb_range_iter(db, None, b"z", True, False, True, True, False).get_next, None)
    out += iter(ldb_prefix_iterator(db, b"u", True, False, False).get_next, None)
    return out


handle: SupportsRangeIter = ClientTyped()
closure: Optional[bytes] = select_prefix_closure(b"ab")
mutable_closure: Optional[bytearray] = select_prefix_closure(bytearray(b"ab"))
print(rows(ClientTyped(), None), rows(handle, b"a"), closure, mutable_closure)
