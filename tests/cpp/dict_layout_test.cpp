// The key-table check that decides whether the mirrored dict layout is the host's: a
// table is accepted only when its header and the size the host reports agree exactly,
// and a header that does not fit is never read past.
#include "kv_iter/py/dict_peek.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#if KV_ITER_DICT_PEEK

namespace {

using kv_iter::py::peek_detail::Entry;
using kv_iter::py::peek_detail::Keys;
using kv_iter::py::peek_detail::table_fits;

// A table of 8 slots with `used` entries, as the host would lay it out, and its size.
struct Table {
  std::vector<unsigned char> memory;
  Keys* keys() { return reinterpret_cast<Keys*>(memory.data()); }
};

constexpr size_t kSlots = 8;
constexpr size_t kCapacity = kSlots * 2 / 3;
constexpr Py_ssize_t kBytes = sizeof(Keys) + kSlots * 1 + kCapacity * sizeof(Entry);

Table make_table(Py_ssize_t used) {
  Table table;
  table.memory.assign(kBytes, 0);
  Keys* keys = table.keys();
  keys->refcnt = 1;
#if PY_VERSION_HEX < 0x030B0000
  keys->size = kSlots;
#else
  keys->log2_size = 3;
  keys->log2_index_bytes = 3;
  keys->kind = 1;
#endif
  keys->usable = static_cast<Py_ssize_t>(kCapacity) - used;
  keys->nentries = used;
  return table;
}

TEST(TableFits, TheHostsLayoutFits) {
  for (Py_ssize_t used = 0; used <= static_cast<Py_ssize_t>(kCapacity); ++used) {
    Table table = make_table(used);
    EXPECT_TRUE(table_fits(table.keys(), kBytes)) << used;
  }
}

TEST(TableFits, AnotherSizeThanTheHostsDoesNot) {
  Table table = make_table(3);
  EXPECT_FALSE(table_fits(table.keys(), kBytes - 8));
  EXPECT_FALSE(table_fits(table.keys(), kBytes + 8));
  EXPECT_FALSE(table_fits(table.keys(), -1));  // the host's size could not be had
  EXPECT_FALSE(table_fits(nullptr, kBytes));
}

TEST(TableFits, AHeaderLargerThanTheTableIsNotRead) {
  // Only as many bytes as a header has fewer than ours: the check must stop at the size.
  std::vector<unsigned char> tiny(sizeof(Keys) - 1, 0xff);
  EXPECT_FALSE(table_fits(tiny.data(), static_cast<Py_ssize_t>(tiny.size())));
}

TEST(TableFits, HeadersThatDoNotDescribeATable) {
  {
    Table table = make_table(0);
    table.keys()->nentries = kCapacity + 1;  // more entries than slots for them
    EXPECT_FALSE(table_fits(table.keys(), kBytes));
  }
  {
    Table table = make_table(0);
    table.keys()->usable = -1;
    EXPECT_FALSE(table_fits(table.keys(), kBytes));
  }
  {
    Table table = make_table(0);
#if PY_VERSION_HEX < 0x030B0000
    table.keys()->size = 12;  // not a power of two
#else
    table.keys()->log2_index_bytes = 2;  // narrower than one byte a slot
#endif
    EXPECT_FALSE(table_fits(table.keys(), kBytes));
  }
  {
    Table table = make_table(0);
#if PY_VERSION_HEX < 0x030B0000
    table.keys()->size = Py_ssize_t{1} << 40;
#else
    table.keys()->log2_size = 40;
#endif
    EXPECT_FALSE(table_fits(table.keys(), kBytes));
  }
#if PY_VERSION_HEX >= 0x030B0000
  {
    Table table = make_table(0);
    table.keys()->kind = 0;  // keys of any type, with entries of another size
    EXPECT_FALSE(table_fits(table.keys(), kBytes));
  }
#endif
}

}  // namespace

#endif  // KV_ITER_DICT_PEEK
