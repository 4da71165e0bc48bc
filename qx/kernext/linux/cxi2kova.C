// Fills the layer's file-operation table with the module's entries.
#include "qx/cxi/cxi.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/kovaops.h"
#include "qx/kernext/linux/swapd.h"

void set_kova_operations()
{
#define KOVA_SET_SLOT(slot, fn) kova_ops[slot] = reinterpret_cast<cxiFunc_t>(&fn);
  KOVA_OPS_TABLE(KOVA_SET_SLOT)
#undef KOVA_SET_SLOT
}
