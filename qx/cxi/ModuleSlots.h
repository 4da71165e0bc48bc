// The module's slots of `kova_ops` as the layer calls them: the slot of
// each entry, a slot's entry as its type, and a call with the module held
// in place.
#ifndef QX_CXI_MODULESLOTS_H
#define QX_CXI_MODULESLOTS_H

#include <errno.h>

#include <iterator>

#include "qx/cxi/ModuleManager.h"
#include "qx/cxi/cxi.h"
// KOVA_SLOT_TABLE(X): X(slot, entry) for every slot, the lines of the
// module's own table (KOVA_OPS_TABLE of qx/kernext/kovaops.h), which the
// build copies into a header of their own (qx/cxi/CMakeLists.txt): the
// layer reads the numbers without the module's headers.
#include "qx/cxi/kovaSlotTable.h"

namespace cxi {

// The slot of each of the module's entries, by the entry's name
// (slot::kovaLookup).
namespace slot {
enum : int
{
#define KOVA_SLOT_NUMBER(n, entry) entry = n,
  KOVA_SLOT_TABLE(KOVA_SLOT_NUMBER)
#undef KOVA_SLOT_NUMBER
};

// The table names every slot once, in order.
#define KOVA_SLOT_LISTED(n, entry) n,
constexpr int kListed[] = {KOVA_SLOT_TABLE(KOVA_SLOT_LISTED)};
#undef KOVA_SLOT_LISTED
constexpr bool listedInOrder()
{
  for (int i = 0; i < static_cast<int>(std::size(kListed)); i++)
    if (kListed[i] != i)
      return false;
  return true;
}
static_assert(std::size(kListed) == KOVA_OPS_COUNT && listedInOrder());
}  // namespace slot

// A slot's entry as its type.
template <class F>
F slotOf(int i)
{
  return reinterpret_cast<F>(kova_ops[i]);
}

// Runs module code with the module held in place; ENXIO without a module
// or without the slot.
template <class Fn>
int callModule(int slot, Fn fn)
{
  int rc = ENXIO;
  moduleManager().withModule([&] {
    if (kova_ops[slot] != nullptr)
      rc = fn();
  });
  return rc;
}

// A slot run from a host thread holds the module in place; from module
// code (direct) the module is held already and the slot runs as it is.
template <class Fn>
int runSlot(int slot, bool direct, Fn fn)
{
  if (!direct)
    return callModule(slot, fn);
  return kova_ops[slot] != nullptr ? fn() : ENXIO;
}

}  // namespace cxi

#endif
