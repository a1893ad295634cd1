"""The handle protocol, kept out of `lib_zad/__init__.py` so that importing the
package does not import `typing`."""

from typing import Iterator, Optional, Protocol, Tuple, Union, runtime_checkable

__all__ = ["SupportsRangeIter"]

_Bytes = Union[bytes, bytearray]


@runtime_checkable
class SupportsRangeIter(Protocol):
    """A database handle that the scans of `lib_zad.kv_iter` can read.

    The scans call `RangeIter` with keywords only, and pass bounds and flags on as
    they were given: a `bytearray` bound stays a `bytearray`, and a flag is whatever
    the caller passed (any object, meant for its truth value). So a handle types its
    bounds as `Optional[Union[bytes, bytearray]]` (or wider) and its flags as `object`.
    `isinstance(obj, SupportsRangeIter)` checks only that `obj` has a `RangeIter`.
    """

    def RangeIter(
        self,
        key_from: Optional[_Bytes] = None,
        key_to: Optional[_Bytes] = None,
        include_value: object = True,
        reverse: object = False,
    ) -> Iterator[Union[Tuple[_Bytes, _Bytes], _Bytes]]:
        """The entries with `key_from <= key <= key_to` in key order (`None`: an open
        end), from the top down when `reverse` is true: `(key, value)` pairs, or bare
        keys when `include_value` is false."""
        ...
