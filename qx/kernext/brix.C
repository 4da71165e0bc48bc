// Module load and unload hooks, the configure entry and the module's own
// replacements of the language runtime hooks.
#include <errno.h>
#include <new>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/kernext/BRV.h"
#include "qx/classes/basic/buildStamp.h"
#include "qx/cxi/cxi.h"
#include "qx/cxi/DbgSyms.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/kovaops.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxDirectIO.h"
#include "qx/kernext/kxDmapi.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/kxQuiesce.h"
#ifdef KOVA_TEST_HOOKS
#include "qx/kernext/kxTestHooks.h"
#endif
#include "qx/kernext/linuxIO.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/linux/swapd.h"
#include "qx/kernext/nfs.h"
#include "qx/kernext/MemPool.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/linux/ssioctl.h"
#include "qx/tasking/Thread.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kxPager.h"
#include "qx/kernext/kxRecLock.h"
#include "qx/kernext/mbKernel.h"
#include "qx/kernext/brixnode.h"

int32_t brixInitState = 0;
void *BRIXAddrSpace = nullptr;
cxiArchInfo_t ArchInfo = {100};
DbgSyms Symbol_table;
NodeAddr myNodeAddr;

// The module object the layer gets at load; only a test build has hooks.
static cxiModule_t thisModule = {
  "brix", &brixInitState, &Symbol_table, kovaBuildDate, kovaBuildTime,
#ifdef KOVA_TEST_HOOKS
  kxTestHook,
#else
  nullptr,
#endif
};

// Static construction and destruction in a fixed order.  The objects are
// constant-initialised; these two run from the module's init and fini
// arrays, so no exit-time destructor is ever registered.
__attribute__((constructor)) static void brixStaticInit()
{
  Symbol_table.count = 0;
  myNodeAddr = NodeAddr(-1);
  dmKxSession.construct(cxiMallocPinned, cxiFreePinned);
  pool.construct();
}

__attribute__((destructor)) static void brixStaticTerm()
{
  pool.destruct();
  dmKxSession.destruct();
  myNodeAddr = NodeAddr(-1);
}

[[nodiscard]] static Errno brixTerminate()
{
  if (BRIXSessionId != -1 || brix_mount_list != nullptr)
  {
    // A registered session and every mount hold a use of the module, so
    // the layer must not have let the unload get here.
    kAssertFailed("qx/kernext/brix", 456, "Module use count messed up!");
    return 16;
  }
  switch (brixInitState)
  {
    case 3:
      cxiShutdownDMS();
      kovaSwapdTerm();
      dioTermModule();
      mmTermModule();
      NFSWatchKprocTerm();
      brixInitState = 2;
      [[fallthrough]];
    case 2:
      pool.Cleanup();
      RecLocModuleTerm();
      Mailbox::termModule();
      Thread::termModule();
      DiskSched::termModule();
      SetSysdepMutexValues(nullptr, nullptr);
      cleanupVinfo(0, -1, -1);
      kovaNode_t::classHashTerm();
      VFSStats_clearEnabled();
      VFSStats_reset();
      brix_lock_term();
      brixInitState = 1;
      [[fallthrough]];
    case 1:
      kxFreeAllSharedMemory();
      brixInitState = 0;
      [[fallthrough]];
    default:
      break;
  }
  return E_OK;
}

[[nodiscard]] static Errno brixInitialize()
{
  Symbol_table.init();
  Symbol_table.Add("TraceFlags", TraceFlagsP);
  Symbol_table.Add("DaemonPID", &DaemonPID);
  Symbol_table.Add("SessionId", &BRIXSessionId);
  Symbol_table.Add("myNodeAddr", &myNodeAddr);
  Symbol_table.Add("multiNode", &multiNode);
  Symbol_table.Add("CanMapShrSeg", &CanMapSharedSeg);
  Symbol_table.Add("NeedToUnmap", &NeedToUnmapSharedSeg);
  Symbol_table.Add("SegHoldCount", &SegmentHoldCount);
  Symbol_table.Add("mount_list", &brix_mount_list);
  Symbol_table.Add("AddrSpace", &BRIXAddrSpace);
  Symbol_table.Add("kxMapping", kxMapping);
  Symbol_table.Add("kxMappingCount", &kxMappingCount);
  Symbol_table.Add("mounts_lock", &pelix_mounts_lock);
  Symbol_table.Add("SegmentLock", &SegmentLock);
  Symbol_table.Add("nfs_lock", &pelix_nfs_lock);
  Symbol_table.Add("ArchInfo", &ArchInfo);
  Symbol_table.Add("AssertedTh", &AssertedTh);
  Symbol_table.Add("mem_pool", &pool);
  Symbol_table.Add("buildDate", kovaBuildDate);
  Symbol_table.Add("buildTime", kovaBuildTime);

  brixInitState = 0;
  kxMappingCount = 0;
  for (auto &m : kxMapping)
    setMemoryMappingFree(&m);
  brixInitState = 1;

  brix_lock_init();
  VFSStats_clearEnabled();
  VFSStats_reset();
  kovaNode_t::classInit();
  brix_mount_list = nullptr;
  InitAtomicOps();
  SetSysdepMutexValues(nullptr, nullptr);

  DiskSched::initModule();
  Thread::initModule();
  Mailbox::initModule();
  RecLocModuleInit();
  pool.Init();
  kxQuiesceInit();
  brixInitState = 2;

  Errno err = NFSWatchKprocInit();
  bool nfsWatchStarted = err == E_OK;
  if (err == E_OK)
    err = KovaErrno(cxiInitVFS(0));
  if (err == E_OK)
    err = mmInitModule();
  if (err != E_OK)
  {
    // The tear-down from state 2 does not stop the watch process that this
    // step started; stop it here, before the module can be unloaded under it.
    if (nfsWatchStarted)
      NFSWatchKprocTerm();
    // The step's own error is the answer; the tear-down's adds nothing.
    (void)brixTerminate();
    return err;
  }

  dioInitModule();
  kovaSwapdInit();
  cxiInitDMS();
  brixInitState = 3;
  return E_OK;
}

int brix(int cmd)
{
  Errno err;
  switch (cmd)
  {
    case 1:
      err = brixInitialize();
      break;
    case 2:
      err = brixTerminate();
      break;
    default:
      err = 22;
      break;
  }
  return PelixToVorixErrno(err);
}

extern "C" __attribute__((visibility("default"))) int init_module()
{
  ss_set_ioctl();
  set_kova_operations();
  if (kova_init() != 0)
  {
    ss_reset_ioctl();
    reset_kova_operations();
    return -1;
  }
  cxiExportModuleStruct(&thisModule);
  return 0;
}

extern "C" __attribute__((visibility("default"))) void cleanup_module()
{
  kova_clean();
  ss_reset_ioctl();
  reset_kova_operations();
}

// Language runtime hooks.  The module allocates nothing through new and
// registers no exit-time destructors.
void terminate()
{
  printk("?????????? terminate called ???????????\n");
}

extern "C" int __cxa_atexit(void (*)(void *), void *, void *)
{
  kAssertFailed("qx/kernext/brix", 593, "0");
  return 0;
}

extern "C" void __cxa_pure_virtual()
{
  kAssertFailed("qx/kernext/brix", 0, "pure virtual call");
}

extern "C" {
void *__dso_handle __attribute__((visibility("hidden"))) = &__dso_handle;
}

void *operator new(size_t) { return nullptr; }
void *operator new[](size_t) { return nullptr; }
void operator delete(void *p) noexcept
{
  if (p != nullptr)
    kAssertFailed("qx/kernext/brix", 0, "p == NULL");
}
void operator delete[](void *p) noexcept { operator delete(p); }
void operator delete(void *p, size_t) noexcept { operator delete(p); }
void operator delete[](void *p, size_t) noexcept { operator delete(p); }
