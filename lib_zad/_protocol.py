"""The handle protocol, kept out of `lib_zad/__init__.py` so that importing the
package does not import `typing`."""

from typing import Iterator, Optional, Protocol, Tuple, Union, runtime_checkable

__all__ = ["SupportsRangeIter"]


@runtime_checkable
class SupportsRangeIter(Protocol):
    """A database handle that the scans of `lib_zad.kv_iter` can read.

    The scans call `RangeIter` with keywords only. Its parameters are typed as store
    clients type their own (`Optional[bytes]` bounds, `bool` flags), so a handle typed
    that way, or wider (`Union[bytes, bytearray]` bounds, `object` flags), satisfies the
    protocol; its cursor yields `(key, value)` pairs of `bytes`, or bare `bytes` keys.
    `isinstance(obj, SupportsRangeIter)` checks only that `obj` has a `RangeIter`.

    The user guide has a handle of this kind over a dict.
    """

    def RangeIter(
        self,
        key_from: Optional[bytes] = None,
        key_to: Optional[bytes] = None,
        include_value: bool = True,
        reverse: bool = False,
    ) -> Iterator[Union[Tuple[bytes, bytes], bytes]]:
        """The entries with `key_from <= key <= key_to` in key order (`None`: an open
        end), from the top down when `reverse` is true: `(key, value)` pairs, or bare
        keys when `include_value` is false."""
        ...
