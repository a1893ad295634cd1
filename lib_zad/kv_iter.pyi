# Type information for lib_zad.kv_iter (a C++ extension module).
from typing import Any, Dict, Iterator, List, Optional, Protocol, TypeVar, Union

_Key = Union[bytes, bytearray]
_Row = List[bytes]

class _RangeIterHandle(Protocol):
    # What a database handle must offer: one ordered range scan, both bounds inclusive.
    def RangeIter(
        self,
        *,
        key_from: Optional[Any],
        key_to: Optional[Any],
        include_value: Any,
        reverse: Any,
    ) -> Iterator[Any]: ...

class _LookaheadScan(Protocol):
    def has_next(self) -> Any: ...
    def get_next(self) -> Any: ...

_K = TypeVar("_K", bytes, bytearray)

# The closure has the prefix's type: bytes for bytes, bytearray for bytearray.
def select_prefix_closure(prefix: _K) -> Optional[_K]: ...

class ldb_range_iter:
    db_it: Iterator[Any]
    start: Optional[Any]
    stop: Optional[Any]
    include_start: Any
    include_stop: Any
    include_key: Any
    include_value: Any
    reverse: Any
    cur_kv: _Row
    val_set: bool
    iter_finish: bool
    def __init__(
        self,
        db_ref: _RangeIterHandle,
        start: Optional[_Key],
        stop: Optional[_Key],
        include_start: object,
        include_stop: object,
        include_key: object,
        include_value: object,
        reverse: object,
    ) -> None: ...
    def has_next(self) -> bool: ...
    def get_next(self) -> Optional[_Row]: ...

class ldb_prefix_iterator:
    db_it: Iterator[Any]
    start: _Key
    stop: Optional[_Key]
    include_key: Any
    include_value: Any
    reverse: Any
    cur_kv: _Row
    val_set: bool
    iter_finish: bool
    def __init__(
        self,
        db_ref: _RangeIterHandle,
        prefix: _Key,
        include_key: object,
        include_value: object,
        reverse: object,
    ) -> None: ...
    def has_next(self) -> bool: ...
    def get_next(self) -> Optional[_Row]: ...

class ldb_iterator:
    base_it: _LookaheadScan
    def __init__(
        self,
        db_ref: _RangeIterHandle,
        start: Optional[_Key] = None,
        stop: Optional[_Key] = None,
        prefix: Optional[_Key] = None,
        include_start: object = True,
        include_stop: object = False,
        include_key: object = True,
        include_value: object = True,
        reverse: object = False,
    ) -> None: ...
    def has_next(self) -> Any: ...
    def get_next(self) -> Any: ...

__test__: Dict[Any, Any]
