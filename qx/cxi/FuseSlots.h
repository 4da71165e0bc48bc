// The module's file-operation slots as the FUSE layer calls them: the
// slot numbers, a slot's entry as its type, and a call with the module
// held in place.
#ifndef QX_CXI_FUSESLOTS_H
#define QX_CXI_FUSESLOTS_H

#include "qx/cxi/ModuleManager.h"
#include "qx/cxi/cxi.h"

namespace cxi {

constexpr int kSlotMount = 1;
constexpr int kSlotStatfs = 2;
constexpr int kSlotSyncfs = 3;
constexpr int kSlotFsync = 7;
constexpr int kSlotMkdir = 9;
constexpr int kSlotLink = 10;
constexpr int kSlotOpen = 11;
constexpr int kSlotClose = 22;
constexpr int kSlotRemove = 16;
constexpr int kSlotRename = 17;
constexpr int kSlotRmdir = 18;
constexpr int kSlotSetattr = 19;
constexpr int kSlotFattr = 24;
constexpr int kSlotFclear = 26;
constexpr int kSlotFcntl = 38;
constexpr int kSlotSMBOpenLockControl = 49;
constexpr int kSlotFtrunc = 27;
constexpr int kSlotSymlink = 20;
constexpr int kSlotCreate = 34;
constexpr int kSlotMknod = 35;
constexpr int kSlotRead = 28;
constexpr int kSlotWrite = 29;
constexpr int kSlotGetattr = 30;
constexpr int kSlotAccess = 31;
constexpr int kSlotReaddir = 32;
constexpr int kSlotReadlink = 33;
constexpr int kSlotRele = 36;
constexpr int kSlotInodeDelete = 13;
constexpr int kSlotLookup = 37;
constexpr int kSlotUncache = 40;
constexpr int kSlotUnmount = 41;
constexpr int kSlotFinishUnmount = 42;
constexpr int kSlotGetAcl = 43;
constexpr int kSlotPutAcl = 44;
constexpr int kSlotGetSnapIdPair = 15;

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
