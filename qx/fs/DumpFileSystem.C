// A mounted file system's lines of the "fs" dump (FileSystem::dump): its
// inode counts, sync tickets, open-file list, disk time estimates, ACL
// file, prefetch budget and instance lists, and its read and write counts.
// Read without locks; stored segment words are shown as the address they
// lead to, then the word itself, and nothing is followed.
#include "qx/fs/FileSystem.h"

#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/pagemgr/PerfMonEntry.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

template <class T>
unsigned long shown(const SXPtr<T> &p)
{
  return reinterpret_cast<unsigned long>(p.get());
}

template <class T>
unsigned long stored(const SXPtr<T> &p)
{
  return static_cast<unsigned long>(p.stored());
}

void dumpInstList(const char *name, const InstList &l)
{
  dprintf("    %s: headP 0x%lX (0x%lX) tailP 0x%lX (0x%lX) nElements %d\n", name, shown(l.headP), stored(l.headP),
          shown(l.tailP), stored(l.tailP), l.nElements);
}

}  // namespace

void FileSystem::dump() const
{
  const StripeGroup *groupP = sgP.get();
  dprintf("  FileSystem object at 0x%lX:\n", reinterpret_cast<unsigned long>(this));
  if (allocMgrServerP != nullptr && groupP != nullptr)
    dprintf("    Inodes: Limit %d CurAlloc %d  GlobalFree %d  LocalFreeActivity %d\n", groupP->sgDesc.maxInodes,
            groupP->sgDesc.nInodes, allocMgrServerP->total_free_inodes, allocMgrServerP->local_inode_activity);
  dprintf("    syncNextTicket %d AvailTicket %d syncWaitCond at 0x%lX\n", syncNextTicket, syncAvailTicket,
          reinterpret_cast<unsigned long>(&syncWaitCond));
  dprintf("    openFileHeadP 0x%lX (0x%lX) openFileTailP 0x%lX (0x%lX)\n", shown(openFileHeadP), stored(openFileHeadP),
          shown(openFileTailP), stored(openFileTailP));
  if (groupP != nullptr)
    dprintf("    estFullBlockReadTime %.3f ms estFullBlockWriteTime %.3f ms\n", groupP->estFullBlockReadTime * 1000,
            groupP->estFullBlockWriteTime * 1000);
  dprintf("    aclDataFileP 0x%lX\n", reinterpret_cast<unsigned long>(aclDataFileP));
  dprintf("    dataBytesPerAclBlock %d\n", dataBytesPerAclBlock);
  dprintf("    Prefetch buffers: desired %d max %d\n", desiredPrefetchBuffers, maxPrefetchBuffers);
  dprintf("    nActiveInstances %d totalBuffersInUse %d\n", nActiveInstances, totalBuffersInUse);
  dprintf("    targetMaxVersionNumber %d baseTargetMaxBufsPerInstance %d extraBufsPerInstance %d\n",
          targetMaxVersionNumber, baseTargetMaxBufsPerInstance, extraBufsPerInstance);
  dumpInstList("ineligibleInstList", ineligibleList);
  dumpInstList("aboveTargetInstList", aboveTargetList);
  dumpInstList("belowTargetInstList", belowTargetList);
  char t[22];
  dprintf("  nextStealTime %s\n", nextStealTime.asString(t, sizeof t));
  dprintf("  lastSyncLSN 0x%llX\n", static_cast<unsigned long long>(lastSyncLSN));
  // The file system's performance items, which the module advances.
  if (groupP != nullptr)
    dprintf("  Read/write counts: pmonBytesRead %lld pmonBytesWritten %lld pmonBytesCache %lld\n"
            "                     pmonReads %d pmonWrites %d\n",
            static_cast<long long>(perfMonGet64(groupP->pmonBytesRead.get())),
            static_cast<long long>(perfMonGet64(groupP->pmonBytesWritten.get())),
            static_cast<long long>(perfMonGet64(groupP->pmonBytesCache.get())),
            static_cast<int>(perfMonGet32(groupP->pmonReads.get())),
            static_cast<int>(perfMonGet32(groupP->pmonWrites.get())));
}
