// The debug inspections of a pool's block lists (daemon side).
#include <stdio.h>

#include "qx/tasking/DebugOutput.h"
#include "qx/pagemgr/pools/BlockList.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/tasking/NewDebug.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

// The tag text of a pool block: the daemon's own constant text as it is;
// anything else (kernel texts included: no kernel memory device here) by
// its address.
void tagText(uint32_t tag, char *buf, size_t size)
{
  buf[0] = '\0';
  if (tag == 0)
    return;
  unsigned long a = reinterpret_cast<unsigned long>(sxPtr(tag));
  if (classifyStringAddr(a) == 1)
    snprintf(buf, size, "%s", reinterpret_cast<const char *>(a));
  else
    snprintf(buf, size, "<?>: 0x%lX", static_cast<unsigned long>(tag));
}

}  // namespace

void MemoryPool::MarkBlocksPermanent()
{
  (void)poolMutex.acquire();
  blockListMarkPermanent(&permHdr.hdr, &transHdr.hdr);
  poolMutex.release();
}

void MemoryPool::ShowUndeletedBlocks()
{
  dprintf("\nTransient blocks allocated by xxMALLOC and not yet deleted:\n");
  (void)poolMutex.acquire();
  for (MemBlockHeader *p = transHdr.hdr.nextBlockP.get(); p != &transHdr.hdr; p = p->nextBlockP.get())
  {
    char tag[160];
    tagText(p->tag, tag, sizeof tag);
    dprintf(" %5d bytes at 0x%08lX %s\n", p->size, reinterpret_cast<unsigned long>(p->payload()), tag);
  }
  poolMutex.release();
}

void MemoryPool::ValidateAllocatedList(int transient, int *nBlocksP, int *nBytesP)
{
  (void)poolMutex.acquire();
  blockListValidate(transient != 0 ? &transHdr.hdr : &permHdr.hdr, nBlocksP, nBytesP, 128, 128,
                    "Block 0x%lx has bad prev address 0x%lX (0x%lX) prev 0x%lX");
  poolMutex.release();
}
