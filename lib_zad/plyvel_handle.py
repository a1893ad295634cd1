"""A LevelDB handle backed by plyvel, with the classic ``leveldb`` binding's RangeIter.

plyvel is optional: it is imported only when a store is opened, so importing
this module works without it.  Keys and values are ``bytes``; the classic
binding yields ``bytearray`` for the same rows, in the same order.
"""

from __future__ import annotations

import os
from types import TracebackType
from typing import Any, Iterable, Iterator, Optional, Tuple, Type, Union

__all__ = ["PlyvelHandle", "open_store"]

StrPath = Union[str, "os.PathLike[str]"]
BytesLike = Union[bytes, bytearray, memoryview]


def _bound(key: Optional[BytesLike]) -> Optional[bytes]:
    # plyvel accepts only exact bytes for bounds, the classic binding any
    # buffer; memoryview() keeps the TypeError for str/int (bytes(3) would not).
    if key is None or type(key) is bytes:
        return key
    return bytes(memoryview(key))


class PlyvelHandle:
    """Owns one ``plyvel.DB``; close it with :meth:`close` or a ``with`` block."""

    __slots__ = ("_db",)

    def __init__(self, path: StrPath, create_if_missing: bool = True, **options: Any) -> None:
        # Imported here, not at module level, so plyvel stays an optional dependency.
        import plyvel  # type: ignore

        self._db: Any = plyvel.DB(os.fspath(path), create_if_missing=create_if_missing, **options)

    @property
    def db(self) -> Any:
        """The wrapped ``plyvel.DB`` (for anything this class does not cover)."""
        return self._db

    @property
    def closed(self) -> bool:
        return bool(self._db.closed)

    def RangeIter(
        self,
        key_from: Optional[BytesLike] = None,
        key_to: Optional[BytesLike] = None,
        include_value: object = True,
        reverse: object = False,
    ) -> Iterator[Any]:
        """Rows with ``key_from <= key <= key_to`` (None: open end), ascending,
        or descending from ``key_to`` when ``reverse``.  Yields ``(key, value)``
        tuples, or bare keys when ``include_value`` is false."""
        # plyvel's own iterator is returned as is: a generator in between would
        # cost a Python frame switch per row.  include_stop=True makes key_to
        # inclusive as in the classic binding; plyvel's reverse already walks
        # down from stop to start.  bool() since plyvel rejects non-bool flags.
        start, stop = _bound(key_from), _bound(key_to)
        with_value = bool(include_value)
        if not reverse:
            return self._db.iterator(  # type: ignore[no-any-return]
                start=start, stop=stop, include_stop=True, include_value=with_value
            )
        if start is None:
            return self._db.iterator(  # type: ignore[no-any-return]
                stop=stop, include_stop=True, include_value=with_value, reverse=True
            )
        # plyvel 1.5.1's reverse iterator yields nothing when the highest key
        # in range equals `start` (its first step treats start as exclusive).
        # Then that key is the only row, which a forward iterator yields
        # correctly.  One snapshot serves the probe and the result, so a
        # concurrent write cannot slip in between.
        snap = self._db.snapshot()
        try:
            probe = snap.iterator(stop=stop, include_stop=True, include_value=False, reverse=True)
            if next(probe, None) == start:
                return snap.iterator(  # type: ignore[no-any-return]
                    start=start, stop=start, include_stop=True, include_value=with_value
                )
            return snap.iterator(  # type: ignore[no-any-return]
                start=start, stop=stop, include_stop=True, include_value=with_value, reverse=True
            )
        finally:
            # Safe: a LevelDB iterator keeps the snapshot's sequence number.
            snap.close()

    def put(self, key: bytes, value: bytes, sync: bool = False) -> None:
        self._db.put(key, value, sync=sync)

    def get(self, key: bytes, default: Optional[bytes] = None) -> Optional[bytes]:
        return self._db.get(key, default)  # type: ignore[no-any-return]

    def delete(self, key: bytes, sync: bool = False) -> None:
        self._db.delete(key, sync=sync)

    def write_batch(self, items: Iterable[Tuple[bytes, bytes]], sync: bool = False) -> None:
        """Put all ``(key, value)`` pairs atomically, in one LevelDB write."""
        # transaction=True: if iterating ``items`` raises, nothing is written.
        with self._db.write_batch(transaction=True, sync=sync) as batch:
            for key, value in items:
                batch.put(key, value)

    def close(self) -> None:
        # plyvel's close is idempotent, so a with block after close() is fine.
        self._db.close()

    def __enter__(self) -> PlyvelHandle:
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()


def open_store(path: StrPath, create_if_missing: bool = True) -> PlyvelHandle:
    """Open (by default creating) the LevelDB store at ``path``."""
    return PlyvelHandle(path, create_if_missing=create_if_missing)
