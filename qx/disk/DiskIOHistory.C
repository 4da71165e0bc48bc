#include "qx/disk/DiskIOHistory.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/DiskSched.h"

DiskIOHistory *DiskIOHistory::theHistoryP = nullptr;

namespace {

const MutexName IOHistoryMutexName = 52;  // "I/O history"

DiskIOHistoryEntry *newRing(int n)
{
  return static_cast<DiskIOHistoryEntry *>(calloc(static_cast<size_t>(n), sizeof(DiskIOHistoryEntry)));
}

}  // namespace

DiskIOHistory::DiskIOHistory(int size, Errno *errP) : mutex(IOHistoryMutexName)
{
  LOGASSERT_TEXT(size >= 2, "tableSize >= 2");
  tableSize = size;
  table = newRing(size);
  tableEnd = table == nullptr ? nullptr : table + size;
  next = oldest = table;
  *errP = table == nullptr ? E_NOMEM : E_OK;
}

DiskIOHistory::~DiskIOHistory()
{
  free(table);
}

Errno DiskIOHistory::changeSize(int newSize)
{
  if (newSize == tableSize)
    return E_OK;
  LOGASSERT_TEXT(newSize >= 2, "newSize >= 2");
  DiskIOHistoryEntry *ring = newRing(newSize);
  if (ring == nullptr)
    return E_NOMEM;
  mutex.acquire();
  DiskIOHistoryEntry *old = table;
  table = ring;
  tableSize = newSize;
  tableEnd = ring + newSize;
  next = oldest = ring;
  mutex.release();
  free(old);
  return E_OK;
}

void DiskIOHistory::emptyQueue()
{
  // Under the mutex: I/O goes on being added meanwhile.
  mutex.acquire();
  next = oldest = table;
  mutex.release();
}

void DiskIOHistory::addIO(int ioFlags, const MBDoDiskIOParms *doioP)
{
  const MBIOParms *parentP = ioPtr<MBIOParms>(doioP->parentP);
  mutex.acquire();
  DiskIOHistoryEntry *e = next;
  uint16_t flags = static_cast<uint16_t>(ioFlags);
  if (doioP->op == DiskWrite)
    flags |= IOH_WRITE;
  if (doioP->ioPath == ioPathNsd)
    flags |= IOH_NSD_CLIENT;
  e->flags = flags;
  e->bufType = static_cast<uint16_t>(parentP->bufType);
  e->diskNum = doioP->diskAddr.getDiskNum();
  e->sector = static_cast<int64_t>(doioP->diskAddr.getSector());
  e->startTime = doioP->startTime;
  e->duration = doioP->elapsed;
  e->nSectors = static_cast<int16_t>(parentP->nSectors);
  e->err = static_cast<int16_t>(doioP->err);
  e->tag32 = parentP->tag32;
  e->tag64 = parentP->tag64;
  e->diskUID = doioP->diskUID;
  e->nsdServerIp = (flags & IOH_NSD_CLIENT) ? NodeAddr(static_cast<int32_t>(doioP->nsdServer)).toIpAddr().value() : 0xFFFFFFFFu;
  if (++next == tableEnd)
    next = table;
  if (next == oldest && ++oldest == tableEnd)
    oldest = table;
  mutex.release();
}

void DiskIOHistory::printQueue()
{
  mutex.acquire();
  if (oldest == next)
  {
    dprintf("  <empty>\n");
    mutex.release();
    return;
  }
  dprintf("\n I/O start time RW   Buf type disk:sectorNum  nSec time ms     tag32     tag64"
          "           Disk UID typ      NSD server\n");
  dprintf("--------------- -- ---------- --------------- ---- ------- --------- ---------"
          " ------------------ --- ---------------\n");
  for (DiskIOHistoryEntry *e = oldest; e != next;)
  {
    time_t secs = static_cast<time_t>(e->startTime.tv_sec);
    char ct[32];
    ctime_r(&secs, ct);
    char start[32];
    snprintf(start, sizeof start, "%.8s.%06d", ct + 11, static_cast<int>(e->startTime.tv_nsec / 1000));
    char where[48];
    snprintf(where, sizeof where, "%4d:%-10lld", e->diskNum, static_cast<long long>(e->sector));
    char uid[40];
    e->diskUID.asString(uid, sizeof uid);
    const char *typ = (e->flags & 0x20) ? "srv" : (e->flags & IOH_NSD_CLIENT) ? "cli" : "lcl";
    double ms = (e->duration.tv_sec + e->duration.tv_nsec * 1e-9) * 1000;
    dprintf("%15s %2s %10s %15s %4d %7.2f %9d %9lld %18s %3s", start,
            (e->flags & IOH_WRITE) ? " W" : " R", BufferTypeName(e->bufType), where, e->nSectors,
            ms, e->tag32, static_cast<long long>(e->tag64), uid, typ);
    char server[IPADDR_STRLEN + 1] = "";
    if (e->flags & IOH_NSD_CLIENT)
      IpAddr::tostring(IpAddr(e->nsdServerIp), server);
    char extra[40] = "";
    if (e->err != 0)
      snprintf(extra, sizeof extra, "err %d ", e->err);
    if (e->flags & 0x4)
      strcat(extra, "bench");
    if (server[0] != '\0' || extra[0] != '\0')
      dprintf(" %15s %s\n", server, extra);
    else
      dprintf("\n");
    if (++e == tableEnd)
      e = table;
  }
  mutex.release();
}
