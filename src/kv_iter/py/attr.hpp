// Per-row attribute access to the scans' state. The scans read and write their state as
// ordinary attributes at every use; for an instance of a plain class (generic attribute
// access, and the state name not defined on the class or its bases) that is exactly a
// lookup in the instance dict, which is what these helpers do directly. Anything else
// (a subclass with properties, __getattr__, slots, a missing dict) goes the generic way.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "compat.hpp"
#include "dict_peek.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace kv_iter::py {

namespace detail {

// What is known of one type at one version tag: whether its attribute access is the
// generic one, and for each state name (a bit by State) whether it was looked up on the
// type and found missing. Like the host's method cache, a name is looked up on the type
// only the first time it is read at a version.
struct PlainTypeEntry {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;  // 0: nothing is known
  bool generic = false;
  uint32_t checked = 0;
  uint32_t plain = 0;  // checked, found missing, and the access generic
  // What the scans' fast way found of the class's has_next and get_next at this version
  // (what a lookup on the class gives cannot change while its version tag stays): -1 while
  // not known, else the scans' own value (scans/fast_rows.cpp).
  int8_t memo[2] = {-1, -1};
#if KV_ITER_INLINE_VALUES
  // Where each plain state name sits in the class's shared keys, found once at this
  // version: slot[state] is its index plus one, 0 while not known. A shared key table
  // only ever appends names, and a class keeps one table from when it is made until it
  // is cleared, which also moves its version tag (never handed out again from 3.11): the
  // indices hold for the values of every instance at this version that are indexed by
  // that table, which `keys` names.
  const void* keys = nullptr;
  uint8_t top = 0;  // the highest slot recorded: every value array read must hold that many
  uint8_t slot[kStateCount] = {};
  uint32_t slotted = 0;  // a bit by State for each slot recorded
  // The number of entries `keys` had when has_next (get_next) was found not to be among
  // them, or -1. A shared key table only appends: while it has as many, the name is still
  // none of its keys, and no values indexed by it hold an attribute of that name.
  Py_ssize_t absent_at[2] = {-1, -1};
#endif
};
static_assert(kStateCount <= 32, "one bit per state name");

// A few entries, searched in turn: a façade loop alternates between the façade's type and
// its scan's, and a slot per type keeps them from evicting each other.
inline constexpr size_t kPlainTypeEntries = 8;
extern PlainTypeEntry g_plain_types[kPlainTypeEntries];

[[nodiscard]] bool compute_plain_state(PyTypeObject* type, State state);

// Where each state name was last found in an instance dict (see peek).
extern Py_ssize_t g_state_hints[kStateCount];

#if KV_ITER_INLINE_VALUES
// The methods whose absence from an instance's own attributes an entry remembers
// (PlainTypeEntry::absent_at): 0 has_next, 1 get_next, -1 any other name.
[[nodiscard]] inline int absence_index(PyObject* name) {
  return name == names().has_next.get() ? 0 : name == names().get_next.get() ? 1 : -1;
}
#endif

}  // namespace detail

// The type's entry when it describes the type's current version, else nullptr.
[[nodiscard]] KV_ITER_ALWAYS_INLINE inline detail::PlainTypeEntry* current_plain_entry(PyTypeObject* type) {
  if (!KV_ITER_SHARED_CACHES || !tags_trusted()) return nullptr;
  for (detail::PlainTypeEntry& entry : detail::g_plain_types) {
    if (entry.type == type) {
      return entry.version != 0 && entry.version == type_version(type) ? &entry : nullptr;
    }
  }
  return nullptr;
}

// Whether reading `state` on an instance of `type` is a plain instance-dict read. Checked
// again whenever Python code may have run (see StateView): that code may modify the class,
// and its version tag says when it did. 1 or 0 when the verdict is known at the type's
// current version, -1 when it must be computed (which may run Python code, see
// compute_plain_state).
[[nodiscard]] inline int known_plain_state(PyTypeObject* type, State state) {
  const uint32_t bit = uint32_t{1} << static_cast<unsigned>(state);
  const detail::PlainTypeEntry* entry = current_plain_entry(type);
  if (entry == nullptr) return -1;
  if (entry->plain & bit) return 1;
  return !entry->generic || (entry->checked & bit) ? 0 : -1;
}

// The verdict comes first, and only then any pointer into obj: computing it may run code
// that replaces obj's dict or its class, which the caller then sees through Py_TYPE(obj).
[[nodiscard]] inline bool plain_state(PyObject* obj, State state) {
  if (!KV_ITER_SHARED_CACHES) return false;
  PyTypeObject* type = Py_TYPE(obj);
  int known = known_plain_state(type, state);
  if (known >= 0) return known != 0;
  return detail::compute_plain_state(type, state) && Py_TYPE(obj) == type;
}

// The instance dict of an object found plain (borrowed), or nullptr.
[[nodiscard]] inline PyObject* plain_state_dict(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyObject** dict_ptr = type->tp_dictoffset > 0
                            ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + type->tp_dictoffset)
                            : _PyObject_GetDictPtr(obj);  // managed or variable-size layouts
  return dict_ptr == nullptr ? nullptr : *dict_ptr;
}

// setattr(obj, name, value) for an interned name: what PyObject_SetAttr does, without its
// checks of the name, for the generic attribute store of a plain class. The host's store
// does not hold the instance dict while it inserts, and a key's __eq__ may replace
// obj.__dict__ meanwhile and free the dict being written: we hold it.
[[nodiscard]] inline int store_attr(PyObject* obj, PyObject* name, PyObject* value) {
  if (!KV_ITER_SHARED_CACHES || Py_TYPE(obj)->tp_setattro != PyObject_GenericSetAttr) {
    return PyObject_SetAttr(obj, name, value);
  }
  Ref held = Ref::borrow(existing_instance_dict(obj));
  return PyObject_GenericSetAttr(obj, name, value);
}

// getattr(obj, name) for a state attribute, the whole way (see read_state).
[[nodiscard]] inline Ref read_state_slow(PyObject* obj, State state);

// setattr(obj, name, value) for a state attribute, the whole way (see StateView::write).
[[nodiscard]] inline int write_state_slow(PyObject* obj, State state, PyObject* value);

// Whether dropping the last reference to obj runs no code: exact bytes, and the rows and
// entries the scans and plain stores make, exact lists and tuples of exact bytes, whose
// deallocation frees memory and nothing else.
[[nodiscard]] KV_ITER_ALWAYS_INLINE inline bool frees_quietly(PyObject* obj) {
  if (PyBytes_CheckExact(obj)) return true;
  PyObject* const* items;
  if (PyList_CheckExact(obj)) {
    items = reinterpret_cast<PyListObject*>(obj)->ob_item;
  } else if (PyTuple_CheckExact(obj)) {
    items = reinterpret_cast<PyTupleObject*>(obj)->ob_item;
  } else {
    return false;
  }
  const Py_ssize_t n = Py_SIZE(obj);
  if (n <= 2) {  // the rows the scans make
    return (n < 1 || PyBytes_CheckExact(items[0])) && (n < 2 || PyBytes_CheckExact(items[1]));
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyBytes_CheckExact(items[i])) return false;
  }
  return true;
}

namespace detail {

// What both kinds of view (below) do alike, on the lookup each does its own way:
// View::lookup(state, &value) gives 1 with the value (borrowed) when it read it, 0 (and
// nullptr) when the access must go the whole way, -1 (and nullptr) with the lookup's
// exception, only where View::kLookupMayFail.
template <typename View>
class StateAccess {
 public:
  // getattr(obj, name).
  [[nodiscard]] KV_ITER_ALWAYS_INLINE Ref read(State state) {
    PyObject* value = nullptr;
    int found = view().lookup(state, &value);
    if (value != nullptr) return Ref::borrow(value);
    if (View::kLookupMayFail && found < 0) return Ref();
    Ref slow = read_state_slow(view().obj_, state);
    view().renew();
    return slow;
  }

  // The truth value of a state attribute: 1, 0 or -1. The flags the scans write themselves
  // are taken as they are; anything else is held while its __bool__ runs.
  [[nodiscard]] KV_ITER_ALWAYS_INLINE int flag(State state) {
    PyObject* value = nullptr;
    int found = view().lookup(state, &value);
    if (View::kLookupMayFail && found < 0) return -1;
    if (value == Py_True) return 1;
    if (value == Py_False) return 0;
    Ref held = value != nullptr ? Ref::borrow(value) : read_state_slow(view().obj_, state);
    int result = held ? truth(held.get()) : -1;
    held = Ref();
    view().renew();
    return result;
  }

  // Lets go of a reference held across the view: when it is the last one, its release
  // may run code, and the view is renewed.
  KV_ITER_ALWAYS_INLINE void release(Ref& ref) {
    bool last = ref && Py_REFCNT(ref.get()) == 1 && !frees_quietly(ref.get());
    ref = Ref();
    if (last) view().renew();
  }

 private:
  View& view() { return static_cast<View&>(*this); }
};

}  // namespace detail

#if KV_ITER_PUBLIC_STATE
// A run of state reads and writes on one object, with the host's public dict lookups: the
// class's verdicts and the instance dict are found once, and each access is then a lookup
// in that dict. The dict is the one the host gives out for the instance (from 3.13 it
// shares the values the instance keeps in itself, which the interpreter's own attribute
// caches still read). Whatever Python code runs meanwhile (a lookup may compare a key of
// another type, a store releases the value replaced, the cursor and comparisons run
// anything), what was found still holds while the object's class, the class's version tag
// and the dict in the object's slot are the same: renew() checks that first.
class StateView : public detail::StateAccess<StateView> {
 public:
  explicit KV_ITER_ALWAYS_INLINE StateView(PyObject* obj) : obj_(obj) { find(); }
  StateView(const StateView&) = delete;
  StateView& operator=(const StateView&) = delete;

  KV_ITER_ALWAYS_INLINE void renew() {
    if (!holds()) find();
  }

  // setattr(obj, name, value).
  [[nodiscard]] KV_ITER_ALWAYS_INLINE int write(State state, PyObject* value) {
    int result = (plain_ & bit(state)) ? PyDict_SetItem(dict_.get(), names().of(state), value)
                                       : write_state_slow(obj_, state, value);
    renew();  // the store may have run code: a key's __eq__, the release of the value replaced
    return result;
  }

  // The constructors' setattr(obj, name, value), the host's way: a new instance keeps its
  // values in itself, with no dict object until something asks for one.
  [[nodiscard]] KV_ITER_ALWAYS_INLINE int init(State state, PyObject* value) {
    plain_ = 0;
    return store_attr(obj_, names().of(state), value);
  }

  // See the other view's: here the host's dict lookups decide, and lookup_method does.
  [[nodiscard]] PyObject* unbound_method(PyObject* /*name*/) const { return nullptr; }

  // See the other view's: a lookup here may compare keys, which may run code.
  [[nodiscard]] PyObject* peek(State /*state*/) const { return nullptr; }

 private:
  friend class detail::StateAccess<StateView>;
  static constexpr bool kLookupMayFail = true;  // a key's __eq__ may raise

  KV_ITER_ALWAYS_INLINE bool holds() const {
    return plain_ != 0 && Py_TYPE(obj_) == type_ && type_version(type_) == version_ && *slot_ == dict_.get();
  }

  // The verdicts of obj's class at its current version, and obj's dict (made if it has
  // none yet), or nothing: then every access goes the whole way.
  [[gnu::noinline]] void find() {
    plain_ = 0;
    PyTypeObject* type = Py_TYPE(obj_);
    const detail::PlainTypeEntry* entry = current_plain_entry(type);
    if (entry == nullptr || entry->plain == 0) return;
    PyObject** slot = _PyObject_GetDictPtr(obj_);  // makes a managed dict, never raises
    if (slot == nullptr || *slot == nullptr || !PyDict_CheckExact(*slot)) return;
    dict_ = Ref::borrow(*slot);  // held: code run by a lookup may replace obj.__dict__
    slot_ = slot;
    type_ = type;
    version_ = entry->version;
    plain_ = entry->plain;
  }

  // 1 with the value (borrowed) when the view read it; 0 when the caller must take the
  // whole way; -1 with the lookup's exception.
  KV_ITER_ALWAYS_INLINE int lookup(State state, PyObject** value) {
    if (!(plain_ & bit(state))) return 0;
    *value = PyDict_GetItemWithError(dict_.get(), names().of(state));
    if (*value == nullptr) return PyErr_Occurred() ? -1 : 0;
    if (holds()) return 1;
    *value = nullptr;
    find();  // the lookup ran code that changed what the view found: the whole way
    return 0;
  }

  static uint32_t bit(State state) { return uint32_t{1} << static_cast<unsigned>(state); }

  PyObject* obj_;
  uint32_t plain_ = 0;  // the states read and written in dict_
  PyTypeObject* type_ = nullptr;
  unsigned int version_ = 0;
  PyObject** slot_ = nullptr;  // where obj_ keeps its dict
  Ref dict_;
};
#else
// A run of state reads and writes on one object: the class's verdicts and where the
// object keeps its values are found once, and each access is then a look at one slot.
// What it found holds only while no Python code runs, so anything that may run some
// (another object's method, a comparison, an allocation, which may run the collector)
// must be followed by renew(); the view's own slow ways renew it themselves.
class StateView : public detail::StateAccess<StateView> {
 public:
  explicit KV_ITER_ALWAYS_INLINE StateView(PyObject* obj) : obj_(obj) { renew(); }
  StateView(const StateView&) = delete;
  StateView& operator=(const StateView&) = delete;

  // The one check of a call, made again after anything that may have run Python code:
  // the class and its version tag (its entry), and where obj keeps its values now.
  KV_ITER_ALWAYS_INLINE void renew() {
    plain_ = 0;
#if KV_ITER_INLINE_VALUES
    std::memset(slots_, 0, sizeof slots_);
    values_ = nullptr;
#endif
    PyTypeObject* type = Py_TYPE(obj_);
    detail::PlainTypeEntry* entry = current_plain_entry(type);
    if (entry == nullptr || entry->plain == 0) return;
    own_values_ = table_.of_inline_values(obj_);
    if (!own_values_) {
      PyObject* dict = plain_state_dict(obj_);
      if (dict == nullptr || !table_.of_dict(dict)) return;
    }
    plain_ = entry->plain;
#if KV_ITER_INLINE_VALUES
    bind_slots(type, entry);
#endif
  }

  // The value (borrowed) when it is read in place; nullptr when the caller must take
  // read()'s way. Runs no Python code.
  KV_ITER_ALWAYS_INLINE PyObject* peek(State state) const {
#if KV_ITER_INLINE_VALUES
    if (uint8_t slot = slots_[static_cast<size_t>(state)]) return values_->values[slot - 1];
#endif
    if (!(plain_ & bit(state))) return nullptr;
#if KV_ITER_INLINE_VALUES
    return find_and_record(state);
#else
    return table_.find(names().of(state), hint(state));
#endif
  }

  // What lookup_method(obj, name) gives when it is a method the class's remembered lookup
  // found and obj's own attributes, where the view reads them, certainly lack the name:
  // that descriptor (borrowed, to be called with obj first). nullptr when the caller must
  // take lookup_method's way. Runs no Python code.
  [[nodiscard]] KV_ITER_ALWAYS_INLINE PyObject* unbound_method(PyObject* name) const {
    if (plain_ == 0 || Py_TYPE(obj_)->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject* known = detail::known_method(Py_TYPE(obj_), name);
    if (known == nullptr) return nullptr;
#if KV_ITER_INLINE_VALUES
    const int which = detail::absence_index(name);
    if (which >= 0 && values_ != nullptr && entry_->absent_at[which] == table_.keys->nentries && bound_here()) {
      return known;
    }
    bool not_a_key = false;
    if (!table_.lacks(name, &not_a_key)) return nullptr;
    if (which >= 0 && not_a_key && values_ != nullptr && bound_here()) {
      entry_->absent_at[which] = table_.keys->nentries;
    }
    return known;
#else
    return table_.lacks(name) ? known : nullptr;
#endif
  }

#if KV_ITER_INLINE_VALUES
  // One read in place with no code run between the check and the read: what a view's
  // renewal and peek would find in the values obj keeps in itself, read at the entry's
  // slot without taking a copy of the slots (nothing can give the entry to another class
  // meanwhile). nullptr when the caller must take a view's way. Runs no Python code.
  [[nodiscard]] static KV_ITER_ALWAYS_INLINE PyObject* peek_once(PyObject* obj, State state) {
    const detail::PlainTypeEntry* entry = current_plain_entry(Py_TYPE(obj));
    if (entry == nullptr || !(entry->plain & bit(state))) return nullptr;
    const uint8_t slot = entry->slot[static_cast<size_t>(state)];
    if (slot == 0) return nullptr;
    AttrTable own;
    if (!own.of_inline_values(obj) || static_cast<const void*>(own.keys) != entry->keys) return nullptr;
    auto* values = static_cast<const peek_detail::Values*>(own.split);
    if (peek_detail::value_capacity(values) < entry->top) return nullptr;
    return values->values[slot - 1];
  }
#endif

  // setattr(obj, name, value).
  [[nodiscard]] KV_ITER_ALWAYS_INLINE int write(State state, PyObject* value) {
    if (store_in_place(state, value)) return 0;
    int result = write_state_slow(obj_, state, value);
    renew();
    return result;
  }

  // The constructors' setattr(obj, name, value): in place where write() would store, and
  // anything else the generic way, which keeps the instance dicts of one class sharing
  // their keys. From 3.11, a name the scans never read gets its verdict here.
  [[nodiscard]] KV_ITER_ALWAYS_INLINE int init(State state, PyObject* value) {
#if KV_ITER_INLINE_VALUES
    if (store_in_place(state, value)) return 0;
    return init_slow(state, value);
#else
    // A new instance's stores are first values of its dict, which only the host's store
    // adds. Rather than renewed after each, the view is left knowing nothing, which sends
    // any other access the way that renews it. A name the scans read only at some rows gets
    // its verdict here, where code may run anyway, for the fast way (BoundSlots).
    plain_ = 0;
    if (known_plain_state(Py_TYPE(obj_), state) < 0) (void)plain_state(obj_, state);
    return store_attr(obj_, names().of(state), value);
#endif
  }

 private:
  friend class detail::StateAccess<StateView>;
  static constexpr bool kLookupMayFail = false;

  KV_ITER_ALWAYS_INLINE int lookup(State state, PyObject** value) const {
    *value = peek(state);
    return *value != nullptr;
  }

  // The values an instance keeps in itself, or an existing value of its split dict, are
  // written where they are, as the host's own stores do; the value replaced is released
  // at once, and when that was its last reference (its release may run code) the view is
  // renewed.
  KV_ITER_ALWAYS_INLINE bool store_in_place(State state, PyObject* value) {
#if KV_ITER_INLINE_VALUES || KV_ITER_SPLIT_STORE
    PyObject* old = nullptr;
    if (!(plain_ & bit(state))) return false;
#if KV_ITER_INLINE_VALUES
    if (!own_values_) return false;
    if (uint8_t slot = slots_[static_cast<size_t>(state)]) {
      PyObject** place = &values_->values[slot - 1];
      old = *place;
      if (old == nullptr && !peek_detail::add_to_insertion_order(values_, slot - 1)) return false;
      Py_INCREF(value);
      *place = value;
    } else {
      // A name the scans never read (reverse) or not yet: its slot is recorded for the
      // stores of the next instances.
      if (values_ != nullptr) (void)find_and_record(state);
      if (!table_.store_inline(names().of(state), hint(state), value, &old)) return false;
    }
#else
    if (!table_.store_split(names().of(state), hint(state), value, &old)) return false;
#endif
    if (old != nullptr) {
      bool last = Py_REFCNT(old) == 1 && !frees_quietly(old);
      Py_DECREF(old);
      if (last) renew();
    }
    return true;
#else
    (void)state;
    (void)value;
    return false;
#endif
  }

  // Out of line, so that the stores in place need none of its registers.
  [[gnu::noinline]] int init_slow(State state, PyObject* value) {
    if (!(plain_ & bit(state)) && known_plain_state(Py_TYPE(obj_), state) < 0) {
      (void)plain_state(obj_, state);
      renew();
      if (store_in_place(state, value)) return 0;
    }
    int result = store_attr(obj_, names().of(state), value);
    renew();
    return result;
  }

  static uint32_t bit(State state) { return uint32_t{1} << static_cast<unsigned>(state); }
  static Py_ssize_t* hint(State state) { return &detail::g_state_hints[static_cast<size_t>(state)]; }

#if KV_ITER_INLINE_VALUES
  // The entry's slots are used when the values found are indexed by the class's shared
  // keys: the instance's own, or a split dict's on those very keys (read only: a dict's
  // stores go the host's way). A value array of fewer slots than one recorded (none the
  // host makes) is read the name-checking way.
  KV_ITER_ALWAYS_INLINE void bind_slots(PyTypeObject* type, detail::PlainTypeEntry* entry) {
    const void* shared = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    if (table_.split == nullptr || shared == nullptr || static_cast<const void*>(table_.keys) != shared) return;
    if (entry->keys != shared) {
      entry->keys = shared;
      entry->top = 0;
      for (uint8_t& slot : entry->slot) slot = 0;
      entry->slotted = 0;
      entry->absent_at[0] = entry->absent_at[1] = -1;
    }
    auto* values = static_cast<peek_detail::Values*>(const_cast<void*>(table_.split));
    if (peek_detail::value_capacity(values) < entry->top) return;
    values_ = values;
    entry_ = entry;
    bound_version_ = entry->version;
    std::memcpy(slots_, entry->slot, sizeof slots_);
  }

  // The name-checking read, which records the slot where the name was found when the
  // view is bound to the entry's keys and the entry still describes the class at the
  // version the view found (the view reads its own copy of the slots, taken then).
  [[gnu::noinline]] PyObject* find_and_record(State state) const {
    Py_ssize_t ix = table_.index_in(names().of(state), hint(state));
    if (ix < 0) return nullptr;
    if (values_ != nullptr && bound_here() && ix < peek_detail::value_capacity(values_) && ix < 255) {
      entry_->slot[static_cast<size_t>(state)] = static_cast<uint8_t>(ix + 1);
      entry_->slotted |= bit(state);
      if (ix + 1 > entry_->top) entry_->top = static_cast<uint8_t>(ix + 1);
    }
    return table_.find(names().of(state), hint(state));  // at the hint just set
  }

  // While bound: the entry still describes obj's class at the version the view found,
  // with the keys of the values it reads.
  KV_ITER_ALWAYS_INLINE bool bound_here() const {
    return entry_->type == Py_TYPE(obj_) && entry_->version == bound_version_ &&
           entry_->keys == static_cast<const void*>(table_.keys);
  }

  uint8_t slots_[kStateCount] = {};  // the entry's slots while bound, else none
  peek_detail::Values* values_ = nullptr;  // the values they index, while bound
  detail::PlainTypeEntry* entry_ = nullptr;
  unsigned int bound_version_ = 0;
#endif

  PyObject* obj_;
  uint32_t plain_ = 0;  // the states read and written in table_
  bool own_values_ = false;  // table_ is the values obj keeps in itself
  AttrTable table_;
};

namespace detail {

// What both kinds of BoundSlots (below) do alike, on the get each does its own way.
template <typename Slots>
class SlotAccess {
 public:
  // Whether put(state, ...) would store: the state has a value, whose release runs no code.
  [[nodiscard]] KV_ITER_ALWAYS_INLINE bool can_put(State state) const {
    PyObject* old = static_cast<const Slots&>(*this).get(state);
    return old != nullptr && (Py_REFCNT(old) > 1 || frees_quietly(old));
  }

  static constexpr uint32_t bit(State state) { return uint32_t{1} << static_cast<unsigned>(state); }
};

}  // namespace detail

#if KV_ITER_INLINE_VALUES && KV_ITER_SHARED_CACHES
#define KV_ITER_BOUND_SLOTS 1
// The per-row fast way: an object's state read and written at its class entry's slots, in
// the values the object keeps in itself, with no check between. What bind() finds holds
// only while no Python code runs; its users run none, and leave every other case to a
// StateView.
class BoundSlots : public detail::SlotAccess<BoundSlots> {
 public:
  // Bound when the class's entry describes its current version and has recorded the slot
  // of every state in `needed`, and obj keeps its values in itself, indexed by the keys
  // the slots were recorded in, with room for every slot recorded.
  [[nodiscard]] KV_ITER_ALWAYS_INLINE bool bind(PyObject* obj, uint32_t needed) {
    entry_ = current_plain_entry(Py_TYPE(obj));
    if (entry_ == nullptr || (entry_->slotted & needed) != needed || !peek_detail::g_layout_ok) return false;
    PyTypeObject* type = Py_TYPE(obj);
    if (!PyType_HasFeature(type, peek_detail::kInlineValuesFlag) ||
        reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys != entry_->keys) {
      return false;
    }
    auto* values = static_cast<peek_detail::Values*>(const_cast<void*>(peek_detail::inline_values(obj)));
    if (values == nullptr || peek_detail::value_capacity(values) < entry_->top) return false;
    before_values_ = &values->values[0] - 1;  // slots count from 1
    return true;
  }

  // Once bound: whether the entry has recorded the slot of every state in `needed` too.
  [[nodiscard]] KV_ITER_ALWAYS_INLINE bool has(uint32_t needed) const { return (entry_->slotted & needed) == needed; }

  // Once bound: the class entry's memo (PlainTypeEntry::memo).
  [[nodiscard]] KV_ITER_ALWAYS_INLINE int8_t& memo(int which) const { return entry_->memo[which]; }

  // An instance's own values are traversed with the instance: anything may be stored there.
  [[nodiscard]] static constexpr bool can_store_tracked() { return true; }

  // bind(), after recording the slots of the states in `needed` that the entry lacks
  // (states the bodies read only at some rows, such as a bound's flag). Runs no Python code.
  [[nodiscard]] KV_ITER_ALWAYS_INLINE bool bind_recording(PyObject* obj, uint32_t needed) {
    if (bind(obj, needed)) return true;
    if (entry_ == nullptr || (entry_->slotted & needed) == needed) return false;
    record(obj, needed);
    return bind(obj, needed);
  }

  // The state's value (borrowed), or nullptr when the object has none.
  [[nodiscard]] KV_ITER_ALWAYS_INLINE PyObject* get(State state) const { return *place(state); }

  // setattr(obj, name, value) in place, where can_put(state).
  KV_ITER_ALWAYS_INLINE void put(State state, PyObject* value) {
    PyObject** at = place(state);
    PyObject* old = *at;
    Py_INCREF(value);
    *at = value;
    Py_DECREF(old);
  }

  // Whether obj's own attributes certainly lack the method `which` (see absence_index).
  [[nodiscard]] KV_ITER_ALWAYS_INLINE bool lacks_method(int which) const {
    return entry_->absent_at[which] == static_cast<const peek_detail::Keys*>(entry_->keys)->nentries;
  }

 private:
  // A view's peek records the slot where it finds a state (StateView::find_and_record).
  [[gnu::noinline]] static void record(PyObject* obj, uint32_t needed) {
    StateView view(obj);
    for (size_t i = 0; i < kStateCount; ++i) {
      if (needed & (uint32_t{1} << i)) (void)view.peek(static_cast<State>(i));
    }
  }

  KV_ITER_ALWAYS_INLINE PyObject** place(State state) const {
    return &before_values_[entry_->slot[static_cast<size_t>(state)]];
  }

  detail::PlainTypeEntry* entry_ = nullptr;
  PyObject** before_values_ = nullptr;  // one before the first of the values bound
};
#elif KV_ITER_SPLIT_STORE && KV_ITER_SHARED_CACHES
#define KV_ITER_BOUND_SLOTS 1
// The same before 3.11, on an instance's split dict: each state is found by its name, at
// the place it was last found (one key compared), and replaced there as the host replaces
// a value. What bind() finds holds only while no Python code runs.
class BoundSlots : public detail::SlotAccess<BoundSlots> {
 public:
  // Bound when the class's entry describes its current version and finds every state in
  // `needed` plain, and obj's dict is a split table.
  [[nodiscard]] KV_ITER_ALWAYS_INLINE bool bind(PyObject* obj, uint32_t needed) {
    entry_ = current_plain_entry(Py_TYPE(obj));
    if (entry_ == nullptr || (entry_->plain & needed) != needed) return false;
    PyObject* dict = plain_state_dict(obj);
    return dict != nullptr && table_.of_dict(dict) && table_.split != nullptr;
  }

  // Whether a value the collector tracks (a row) may be stored: the dict is tracked too, so
  // that its values need no tracking of their own.
  [[nodiscard]] bool can_store_tracked() const {
    return peek_detail::gc_tracked(reinterpret_cast<PyObject*>(table_.dict));
  }
  // The verdicts are found when a scan is made (StateView::init).
  [[nodiscard]] KV_ITER_ALWAYS_INLINE bool bind_recording(PyObject* obj, uint32_t needed) { return bind(obj, needed); }

  [[nodiscard]] KV_ITER_ALWAYS_INLINE bool has(uint32_t needed) const { return (entry_->plain & needed) == needed; }
  [[nodiscard]] KV_ITER_ALWAYS_INLINE int8_t& memo(int which) const { return entry_->memo[which]; }

  [[nodiscard]] KV_ITER_ALWAYS_INLINE PyObject* get(State state) const { return table_.find_hinted(names().of(state), hint(state)); }

  KV_ITER_ALWAYS_INLINE void put(State state, PyObject* value) {
    PyObject* old = nullptr;
    (void)table_.store_split(names().of(state), hint(state), value, &old);
    Py_XDECREF(old);
  }

  [[nodiscard]] KV_ITER_ALWAYS_INLINE bool lacks_method(int which) const {
    return table_.lacks(which == 0 ? names().has_next.get() : names().get_next.get());
  }

 private:
  static Py_ssize_t* hint(State state) { return &detail::g_state_hints[static_cast<size_t>(state)]; }

  detail::PlainTypeEntry* entry_ = nullptr;
  AttrTable table_;
};
#endif

#endif

// getattr(obj, name) and the constructors' setattr(obj, name, value) for one state
// attribute.
[[nodiscard]] KV_ITER_ALWAYS_INLINE inline Ref read_state(PyObject* obj, State state) {
#if !KV_ITER_PUBLIC_STATE && KV_ITER_INLINE_VALUES
  if (PyObject* value = StateView::peek_once(obj, state)) return Ref::borrow(value);
#endif
  return StateView(obj).read(state);
}
[[nodiscard]] inline int init_state(PyObject* obj, State state, PyObject* value) {
  return StateView(obj).init(state, value);
}

[[nodiscard]] inline Ref read_state_slow(PyObject* obj, State state) {
  PyObject* name = names().of(state);
  if (!plain_state(obj, state)) return get_attr(obj, name);
  Py_ssize_t* hint = &detail::g_state_hints[static_cast<size_t>(state)];
  AttrTable own;
  if (own.of_inline_values(obj)) {
    if (PyObject* value = own.find(name, hint)) return Ref::borrow(value);
    return get_attr(obj, name);  // reads the same values, and raises the host's AttributeError
  }
  if (PyObject* dict = plain_state_dict(obj)) {
    if (PyObject* value = peek(dict, name, hint)) return Ref::borrow(value);
    Ref held = Ref::borrow(dict);  // a key's __eq__ may replace obj.__dict__ mid-lookup
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value != nullptr) return Ref::borrow(value);
    if (PyErr_Occurred()) return Ref();
  }
  return get_attr(obj, name);  // also raises the host's AttributeError
}

// setattr(obj, name, value) for a state attribute, the whole way.
[[nodiscard]] inline int write_state_slow(PyObject* obj, State state, PyObject* value) {
  PyObject* name = names().of(state);
  if (!plain_state(obj, state)) return store_attr(obj, name, value);
  AttrTable own;
  if (own.of_inline_values(obj)) return PyObject_GenericSetAttr(obj, name, value);  // stores in place, making no dict
  if (PyObject* dict = plain_state_dict(obj)) {
    Ref held = Ref::borrow(dict);
    return PyDict_SetItem(dict, name, value);
  }
  return store_attr(obj, name, value);
}

}  // namespace kv_iter::py
