"""The former home of the plyvel handle, kept for existing callers.

New code uses :mod:`lib_zad.handles.plyvel` (or ``lib_zad.handles.PlyvelHandle``),
whose handle does not create a missing store unless asked and calls its batch
write ``put_many``.  Here the old behaviour stays: stores are created by
default, and ``write_batch`` is another name for ``put_many``.
"""

from __future__ import annotations

from typing import Any, Optional

from .handles._base import StrPath
from .handles.plyvel import PlyvelHandle as _PlyvelHandle
from .handles.plyvel import PlyvelSnapshot

__all__ = ["PlyvelHandle", "PlyvelSnapshot", "open_store"]


class PlyvelHandle(_PlyvelHandle):
    """:class:`lib_zad.handles.PlyvelHandle` with this module's old defaults."""

    __slots__ = ()

    def __init__(self, path: StrPath, create_if_missing: bool = True, **store_options: Any) -> None:
        super().__init__(path, create_if_missing=create_if_missing, **store_options)

    def get(self, key: bytes, default: Optional[bytes] = None) -> Optional[bytes]:
        value = super().get(key)
        return default if value is None else value

    write_batch = _PlyvelHandle.put_many


def open_store(path: StrPath, create_if_missing: bool = True, **store_options: Any) -> PlyvelHandle:
    """Open (by default creating) the LevelDB store at ``path``."""
    return PlyvelHandle(path, create_if_missing=create_if_missing, **store_options)
