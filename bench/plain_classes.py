"""The plainest correct pure-Python classes a user would write instead of the module:
attributes set in __init__, has_next reading each attribute where it is used, get_next
calling has_next. The benchmark's baseline for what the module saves."""


class plain_range_iter:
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

    def accept(self, key):
        if key == self.start and not self.include_start:
            return False
        return not (key == self.stop and not self.include_stop)

    def has_next(self):
        if self.iter_finish:
            return False
        if self.val_set:
            return True
        include_value = self.include_value
        while True:
            entry = next(self.db_it, None)
            if entry == None:  # noqa: E711 (an entry's own __eq__ may say so)
                self.iter_finish = True
                return False
            key = bytes(entry[0])
            value = bytes(entry[1]) if include_value else None
            if not self.accept(key):
                continue
            if self.include_key:
                row = [key, value] if include_value else [key]
            else:
                row = [value] if include_value else []
            self.cur_kv = row
            self.val_set = True
            return True

    def get_next(self):
        if not self.has_next():
            return None
        self.val_set = False
        return self.cur_kv


def closure(prefix):
    for i in range(len(prefix) - 1, -1, -1):
        if prefix[i] != 255:
            return prefix[:i] + bytes([prefix[i] + 1]) + bytes(len(prefix) - 1 - i)
    return None


class plain_prefix_iterator(plain_range_iter):
    def __init__(self, db_ref, prefix, include_key, include_value, reverse):
        stop = closure(prefix)
        self.db_it = db_ref.RangeIter(key_from=prefix, key_to=stop, include_value=include_value, reverse=reverse)
        self.start = prefix
        self.stop = stop
        self.include_key = include_key
        self.include_value = include_value
        self.reverse = reverse
        self.cur_kv = []
        self.val_set = False
        self.iter_finish = False

    def accept(self, key):
        return self.start == key[:len(self.start)]


class plain_iterator:
    def __init__(self, db_ref, start=None, stop=None, prefix=None, include_start=True, include_stop=False,
                 include_key=True, include_value=True, reverse=False):
        if prefix != None:  # noqa: E711
            self.base_it = plain_prefix_iterator(db_ref, prefix, include_key, include_value, reverse)
        else:
            self.base_it = plain_range_iter(db_ref, start, stop, include_start, include_stop, include_key,
                                            include_value, reverse)

    def has_next(self):
        return self.base_it.has_next()

    def get_next(self):
        return self.base_it.get_next()
