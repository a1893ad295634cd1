// The Store: one open leveldb::DB, its writes (the GIL released while LevelDB may wait
// for a compaction), reads, snapshots, cursors and close(). The public checks and their
// messages are lib_zad.handles.leveldb's; what reaches here is exact bytes.
#include <leveldb/write_batch.h>
#include <unistd.h>

#include <string>

#include "native.hpp"

namespace kv_iter::leveldb_store {

namespace {

// The slice borrows the bytes object's own buffer and copies nothing, so the object must stay
// alive and referenced while the slice is in use. The macros do not check the type, so each caller
// passes obj through require_bytes first. The length is explicit, so zero bytes inside a key or
// value are kept.
leveldb::Slice slice_of(PyObject* bytes) {
  return leveldb::Slice(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

// Subclasses of bytes are refused along with other types, because only the exact type passes.
// Returns 0, or -1 with TypeError set, so that callers can chain checks with || and stop at the
// first failure.
int require_bytes(PyObject* obj, const char* what) {
  if (PyBytes_CheckExact(obj)) return 0;
  PyErr_Format(PyExc_TypeError, "%s must be bytes, not %.200s", what, Py_TYPE(obj)->tp_name);
  return -1;
}

// METH_FASTCALL hands over a bare array and its length with no count checked by the interpreter,
// so this must come before any args[i] is read. For example, put(k, v) arrives with nargs 2 and
// want 3, and raises "put() takes 3 arguments (2 given)".
int require_args(Py_ssize_t nargs, Py_ssize_t want, const char* method) {
  if (nargs == want) return 0;
  PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", method, want, nargs);
  return -1;
}

Store* as_store(PyObject* self) { return reinterpret_cast<Store*>(self); }

// One option of LevelDB's: -1 (not given) leaves its default.
int set_size(const char* name, Py_ssize_t given, size_t* field) {
  if (given == -1) return 0;
  // With write_buffer_size as the name, -1 has already returned and kept the default, -2 raises
  // ValueError here, and 0 is a real value that gets stored.
  if (given < 0) {
    PyErr_Format(PyExc_ValueError, "%s must not be negative, not %zd", name, given);
    return -1;
  }
  *field = static_cast<size_t>(given);
  return 0;
}

// Parses and checks the options first, then builds the Store, then opens the DB. From the
// allocation on, the reference in made owns the object, so an early return destroys it through
// store_dealloc, which must therefore cope with a store whose db was never set.
PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path",
                                   "create_if_missing",
                                   "name",
                                   "error_if_exists",
                                   "paranoid_checks",
                                   "write_buffer_size",
                                   "max_open_files",
                                   "lru_cache_size",
                                   "block_size",
                                   "block_restart_interval",
                                   "max_file_size",
                                   "compression",
                                   "bloom_filter_bits",
                                   nullptr};
  PyObject* path = nullptr;
  PyObject* name = nullptr;
  int create_if_missing = 0, error_if_exists = 0, paranoid_checks = 0;
  Py_ssize_t write_buffer_size = -1, max_open_files = -1, lru_cache_size = -1, block_size = -1,
             block_restart_interval = -1, max_file_size = -1, bloom_filter_bits = -1;
  // Three cases are told apart below: nullptr (not given) and 'snappy' both leave the compression
  // LevelDB defaults to, while None turns compression off.
  PyObject* compression = nullptr;
  // In the format, U takes a str and p a truth value, as borrowed objects or plain ints.
  // Everything after | is optional and after $ keyword-only. The letters, the keywords array and
  // the addresses must stay in the same order and number.
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "UpU|$ppnnnnnnOn", const_cast<char**>(keywords), &path, &create_if_missing, &name,
          &error_if_exists, &paranoid_checks, &write_buffer_size, &max_open_files, &lru_cache_size,
          &block_size, &block_restart_interval, &max_file_size, &compression, &bloom_filter_bits)) {
    return nullptr;
  }
  if (load_errors() < 0) return nullptr;
  return guarded([&]() -> PyObject* {
    leveldb::Options options;
    options.create_if_missing = create_if_missing != 0;
    options.error_if_exists = error_if_exists != 0;
    options.paranoid_checks = paranoid_checks != 0;
    // LevelDB keeps these two options as int, while set_size writes a size_t. The copies start
    // from LevelDB's defaults, so an option left at -1 is cast back to the value it had.
    size_t max_open = static_cast<size_t>(options.max_open_files);
    size_t restart = static_cast<size_t>(options.block_restart_interval);
    // These zeros are not defaults: they are used only when the matching argument is not -1, which
    // is tested again below before a cache or filter is made.
    size_t cache_size = 0, bloom_bits = 0;
    if (set_size("write_buffer_size", write_buffer_size, &options.write_buffer_size) < 0 ||
        set_size("max_open_files", max_open_files, &max_open) < 0 ||
        set_size("lru_cache_size", lru_cache_size, &cache_size) < 0 ||
        set_size("block_size", block_size, &options.block_size) < 0 ||
        set_size("block_restart_interval", block_restart_interval, &restart) < 0 ||
        set_size("max_file_size", max_file_size, &options.max_file_size) < 0 ||
        set_size("bloom_filter_bits", bloom_filter_bits, &bloom_bits) < 0) {
      return nullptr;
    }
    options.max_open_files = static_cast<int>(max_open);
    options.block_restart_interval = static_cast<int>(restart);
    if (compression != nullptr && compression != Py_None) {
      int snappy =
          PyUnicode_Check(compression) ? PyUnicode_CompareWithASCIIString(compression, "snappy") == 0 : 0;
      if (!snappy) {
        PyErr_Format(PyExc_ValueError, "compression must be 'snappy' or None, not %R", compression);
        return nullptr;
      }
    } else if (compression == Py_None) {
      options.compression = leveldb::kNoCompression;
    }
    const char* utf8 = PyUnicode_AsUTF8(path);
    if (utf8 == nullptr) return nullptr;
    // A copy of the path, so that opening the DB without the GIL reads no memory owned by a Python
    // object.
    std::string where(utf8);
    py::Ref made = py::Ref::steal(type->tp_alloc(type, 0));
    if (!made) return nullptr;
    Store* store = as_store(made.get());
    // An empty ring: the list head points to itself both ways. It is set before any step that can
    // fail, since store_dealloc runs close_store even on a store that is only partly built.
    store->dependents.prev = store->dependents.next = &store->dependents;
    store->name = py::Ref::borrow(name).release();
    store->generation = g_fork_generation.load(std::memory_order_relaxed);
    store->opener = static_cast<long>(getpid());
    store->writers = new Writers;
    store->verify = options.paranoid_checks;
    // LevelDB does not take ownership of a block cache or filter policy passed in its options, so
    // the store keeps both pointers to free them later; they must outlive the DB. An explicit 0
    // still makes a cache of capacity 0, unlike -1, which leaves LevelDB to use its own.
    if (lru_cache_size != -1) options.block_cache = store->cache = leveldb::NewLRUCache(cache_size);
    if (bloom_filter_bits != -1) {
      options.filter_policy = store->filter = leveldb::NewBloomFilterPolicy(static_cast<int>(bloom_bits));
    }
    leveldb::DB* db = nullptr;
    leveldb::Status status;
    // Opening may replay a log and touch many files, so other Python threads run meanwhile.
    // Nothing between these two macros may use a Python object or return early, or the GIL would
    // not be taken back.
    Py_BEGIN_ALLOW_THREADS;
    status = leveldb::DB::Open(options, where, &db);
    Py_END_ALLOW_THREADS;
    // The store's db is still null here, as tp_alloc zeroes the object. Dropping made then runs
    // store_dealloc, which frees the cache, the filter and the writers.
    if (!status.ok()) return status_error(status);
    store->db = db;
    return made.release();
  });
}

// Each snapshot holds a strong reference to its store, so this starts only once those are gone.
// The store is closed before the cache and filter are deleted, because an open DB still uses them.
// The two Python references belong to this process even after a fork, so they are dropped in
// either case.
void store_dealloc(PyObject* self) {
  Store* store = as_store(self);
  // In a forked child the DB and its LOCK are the parent's: nothing of them is freed there.
  if (!forked(store)) {
    close_store(store);
    // A DB that never opened leaves its cache and filter here.
    delete store->cache;
    delete store->filter;
    delete store->writers;
  }
  Py_XDECREF(store->name);
  Py_XDECREF(store->gone);
  Py_TYPE(self)->tp_free(self);
}

// Fills a batch (fill(batch): 0, or -1 with an error set) and writes it, atomically, with
// the GIL released; the checks of the arguments and of the batch run before anything is
// written. LevelDB's own Put and Delete are such a batch of one.
template <typename Fill>
PyObject* write_batch(Store* store, PyObject* sync_flag, Fill&& fill) {
  int sync = PyObject_IsTrue(sync_flag);
  // The truth test comes first because a __bool__ may run Python code, which could close this very
  // store; the usability check must see the state after it.
  if (sync < 0 || check_usable(store, store->gone) < 0) return nullptr;
  return guarded([&]() -> PyObject* {
    leveldb::WriteBatch batch;
    // A failed fill drops the whole local batch, so the entries already added to it never reach
    // the DB.
    if (fill(batch) < 0) return nullptr;
    // The batch holds its own copies of the keys and values, so the write needs none of the Python
    // objects they came from once the GIL is released.
    return write_unlocked(store, [&](leveldb::DB* db) {
      leveldb::WriteOptions options;
      // With sync set, LevelDB flushes its log to disk before the write returns; without it, a
      // machine crash may lose the latest writes.
      options.sync = sync != 0;
      return db->Write(options, &batch);
    });
  });
}

// The arguments are checked before the store is, so a key of the wrong type raises TypeError even
// on a closed store.
PyObject* store_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (require_args(nargs, 3, "put") < 0 || require_bytes(args[0], "key") < 0 ||
      require_bytes(args[1], "value") < 0) {
    return nullptr;
  }
  return write_batch(as_store(self), args[2], [args](leveldb::WriteBatch& batch) {
    batch.Put(slice_of(args[0]), slice_of(args[1]));
    return 0;
  });
}

PyObject* store_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (require_args(nargs, 2, "delete") < 0 || require_bytes(args[0], "key") < 0) return nullptr;
  return write_batch(as_store(self), args[1], [args](leveldb::WriteBatch& batch) {
    // Deleting a key that is absent is no error in LevelDB, so the caller gets no sign of whether
    // it existed.
    batch.Delete(slice_of(args[0]));
    return 0;
  });
}

// write(pairs, sync): a list of (key, value) tuples of bytes, in one atomic WriteBatch.
PyObject* store_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (require_args(nargs, 2, "write") < 0) return nullptr;
  PyObject* pairs = args[0];
  if (!PyList_CheckExact(pairs)) {
    PyErr_Format(PyExc_TypeError, "pairs must be a list, not %.200s", Py_TYPE(pairs)->tp_name);
    return nullptr;
  }
  return write_batch(as_store(self), args[1], [pairs](leveldb::WriteBatch& batch) {
    // Copied into the batch with the GIL held and no Python code run: the list cannot change.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs); ++i) {
      PyObject* pair = PyList_GET_ITEM(pairs, i);
      // The exact type and the length of 2 are what allow the unchecked PyTuple_GET_ITEM below. If
      // the second entry fails, the error names pairs[1] and the first is not written either.
      if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_Format(PyExc_TypeError, "pairs[%zd] must be a (key, value) tuple", i);
        return -1;
      }
      if (require_bytes(PyTuple_GET_ITEM(pair, 0), "key") < 0 ||
          require_bytes(PyTuple_GET_ITEM(pair, 1), "value") < 0) {
        return -1;
      }
      batch.Put(slice_of(PyTuple_GET_ITEM(pair, 0)), slice_of(PyTuple_GET_ITEM(pair, 1)));
    }
    return 0;
  });
}

PyObject* store_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (require_args(nargs, 1, "get") < 0) return nullptr;
  // A null snapshot means the store's current contents, here and in store_cursor.
  return read_value(as_store(self), nullptr, args[0]);
}

PyObject* store_cursor(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return cursor_from_args(as_store(self), nullptr, args, nargs);
}

PyObject* store_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  Store* store = as_store(self);
  if (require_args(nargs, 1, "snapshot") < 0) return nullptr;
  if (!PyUnicode_Check(args[0])) {
    PyErr_Format(PyExc_TypeError, "name must be str, not %.200s", Py_TYPE(args[0])->tp_name);
    return nullptr;
  }
  if (check_usable(store, store->gone) < 0) return nullptr;
  // PyObject_New fills in only the object header and leaves the other fields as raw memory. All of
  // them must be set before anything can fail, because snapshot_dealloc reads them when made is
  // dropped.
  py::Ref made = py::Ref::steal(reinterpret_cast<PyObject*>(PyObject_New(Snapshot, &SnapshotType)));
  if (!made) return nullptr;
  auto* snapshot = reinterpret_cast<Snapshot*>(made.get());
  snapshot->link = Dependent{};
  // A strong reference: it keeps the store, and so the DB the snapshot belongs to, from being
  // deallocated before the snapshot.
  snapshot->store = reinterpret_cast<Store*>(py::Ref::borrow(self).release());
  snapshot->snapshot = nullptr;
  snapshot->name = py::Ref::borrow(args[0]).release();
  snapshot->gone = nullptr;
  return guarded([&]() -> PyObject* {
    snapshot->snapshot = store->db->GetSnapshot();
    // Linked only once LevelDB has given the snapshot, so that the store's list of dependents
    // holds complete ones.
    link_dependent(store, &snapshot->link);
    return made.release();
  });
}

PyObject* store_check(PyObject* self, PyObject* /*unused*/) {
  Store* store = as_store(self);
  if (check_usable(store, store->gone) < 0) return nullptr;
  return py::new_none();
}

PyObject* store_close(PyObject* self, PyObject* /*unused*/) {
  close_store(as_store(self));  // idempotent; nothing in a forked child
  return py::new_none();
}

PyObject* store_closed(PyObject* self, void* /*closure*/) {
  Store* store = as_store(self);
  // In a forked child this is true although gone is still null, because the handle belongs to the
  // parent process.
  return py::new_bool(store->gone != nullptr || forked(store));
}

// FASTCALL functions take an argument array, so they are cast through a plain function pointer to
// fit PyCFunction; the flag must match the real signature. The NOARGS ones already have the right
// type. Without METH_KEYWORDS, the interpreter refuses keyword arguments.
PyMethodDef store_methods[] = {
    {"put", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_put)), METH_FASTCALL,
     "put(key, value, sync): set key to value."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_get)), METH_FASTCALL,
     "get(key): the value, or None."},
    {"delete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_delete)), METH_FASTCALL,
     "delete(key, sync)."},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_write)), METH_FASTCALL,
     "write(pairs, sync): a list of (key, value) tuples, in one atomic batch."},
    {"snapshot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_snapshot)), METH_FASTCALL,
     "snapshot(name): the store as it is now."},
    {"cursor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_cursor)), METH_FASTCALL,
     "cursor(key_from, key_to, include_value, reverse): a Cursor."},
    {"check", store_check, METH_NOARGS, "Raises the closed or forked handle error, if any."},
    {"close", store_close, METH_NOARGS, "Closes the store, its snapshots and cursors."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef store_getset[] = {
    {"closed", store_closed, nullptr, "Whether the store can no longer be used here.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Serves both Store.get and Snapshot.get. Whichever object is being read supplies the gone value,
// so a closed snapshot reports its own error even while its store is open.
PyObject* read_value(Store* store, Snapshot* snapshot, PyObject* key) {
  if (require_bytes(key, "key") < 0 ||
      check_usable(store, snapshot != nullptr ? snapshot->gone : store->gone) < 0) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    leveldb::ReadOptions options;
    options.snapshot = snapshot != nullptr ? snapshot->snapshot : nullptr;
    options.verify_checksums = store->verify;
    std::string value;
    // Called directly rather than through write_unlocked, so the GIL stays held here and the slice
    // can point straight into key.
    leveldb::Status status = store->db->Get(options, slice_of(key), &value);
    // A missing key gives None, while a key stored with an empty value gives b"", so callers can
    // tell the two apart.
    if (status.IsNotFound()) return py::new_none();
    if (!status.ok()) return status_error(status);
    return PyBytes_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
  });
}

// Shared by Store.cursor and Snapshot.cursor. It turns the raw arguments into checked ones and
// leaves the rest to new_cursor.
PyObject* cursor_from_args(Store* store, Snapshot* snapshot, PyObject* const* args, Py_ssize_t nargs) {
  if (require_args(nargs, 4, "cursor") < 0) return nullptr;
  for (int i = 0; i < 2; ++i) {
    // None passes through as it is, so new_cursor receives either None or exact bytes for each
    // bound.
    if (args[i] != Py_None && require_bytes(args[i], i == 0 ? "key_from" : "key_to") < 0) return nullptr;
  }
  int with_value = PyObject_IsTrue(args[2]);
  // The truth test gives -1 when a __bool__ raises, and must be checked before the next call runs
  // with an exception already set.
  if (with_value < 0) return nullptr;
  int reverse = PyObject_IsTrue(args[3]);
  if (reverse < 0) return nullptr;
  return new_cursor(store, snapshot, args[0], args[1], with_value != 0, reverse != 0);
}

PyTypeObject StoreType = [] {
  PyTypeObject type = {};
  type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};  // the host's header of a static type
  type.tp_name = "lib_zad.handles._leveldb.Store";
  type.tp_basicsize = sizeof(Store);
  type.tp_dealloc = store_dealloc;
  // Without Py_TPFLAGS_BASETYPE, Python code cannot subclass Store, and without Py_TPFLAGS_HAVE_GC
  // the cycle collector does not track it: its lifetime rests on reference counts alone.
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc = "Store(path, create_if_missing, name, **options): one open LevelDB store.";
  type.tp_methods = store_methods;
  type.tp_getset = store_getset;
  // All construction happens in store_new. There is no tp_init, and object's own accepts the extra
  // arguments because tp_new is overridden.
  type.tp_new = store_new;
  return type;
}();

}  // namespace kv_iter::leveldb_store
