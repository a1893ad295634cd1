"""lib_zad: explicit-lookahead iterators over ordered key-value stores (see lib_zad.kv_iter)."""
