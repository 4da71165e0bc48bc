#include "qx/tasking/tests/testSegment.h"

#include <stdio.h>

#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/linux/cxiShSeg.h"
#include "qx/tasking/linux/kxcalls.h"

uint32_t makeTestSegment(uint32_t kBytes)
{
  kxFreeAllSharedMemory();
  uint32_t maxSize = 0, base = 0;
  int rc = kxCalcMaxSharedSegment(0, &maxSize);
  if (rc == 0)
    rc = initPtrSwizzling(1);
  cxiMemoryMapping_t m = {0, 0, kBytes, -1, 0};
  if (rc == 0)
    rc = kxAllocSharedMemory(&m, 1, 1);
  if (rc != 0)
  {
    printf("mkseg result=%d\n", rc);
    return 0;
  }
  // The segment header, written through the window.
  auto *seg = reinterpret_cast<SharedSeg *>(static_cast<uintptr_t>(m.vaddr));
  seg->magic = SHSEG_MAGIC;
  seg->version = SHSEG_VERSION;
  int def = kxDefineShSeg(m.kvaddr, &base);
  int reg = kxRegisterBRIXSeg(1);
  printf("mkseg vaddr=0x%x kvaddr=0x%x vindex=%d define=%d register=%d\n", m.vaddr, m.kvaddr, m.vindex, def,
         reg);
  return def == 0 && reg == 0 ? m.vaddr : 0;
}
