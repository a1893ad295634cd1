"""lib_zad: explicit-lookahead iterators over ordered key-value stores (see lib_zad.kv_iter)."""

__all__ = ["SupportsRangeIter", "__version__"]

# Both names are made on first use: importing lib_zad.kv_iter imports neither
# typing nor importlib.metadata.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._protocol import SupportsRangeIter as SupportsRangeIter

    #: The installed distribution's version, from its metadata.
    __version__: str
else:

    def __getattr__(name):
        if name == "__version__":
            from importlib.metadata import PackageNotFoundError, version

            try:
                value = version("lib-zad-kv-iter")
            except PackageNotFoundError:  # a source tree that was never installed
                value = "0+unknown"
        elif name == "SupportsRangeIter":
            from ._protocol import SupportsRangeIter as value
        else:
            raise AttributeError("module %r has no attribute %r" % (__name__, name))
        globals()[name] = value
        return value

    def __dir__():
        return sorted(set(globals()) | set(__all__))
