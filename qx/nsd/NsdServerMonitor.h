// The NSD server's figures for the performance monitor and the events
// exporter.  The monitor gets the server's counters and the way to its
// served disks: it walks the list from `allDisksP->listNext` back to
// `allDisksP` under `*mutexP`, and only while `*serverStartedP` is set.
#ifndef QX_NSD_NSDSERVERMONITOR_H
#define QX_NSD_NSDSERVERMONITOR_H

#include <stdint.h>

#include "qx/classes/basic/NodeAddr.h"

class NsdServerDisk;
class ThMutex;

struct NsdBxpmonInfo
{
  NsdServerDisk *allDisksP = nullptr;  // the list's head, not a disk
  ThMutex *mutexP = nullptr;
  uint64_t totRequests = 0;
  int64_t nsdMemUse = 0;
  int64_t highMemUse = 0;
  int curRequests = 0;
  int highestReq = 0;
  int nServerDisks = 0;
  int nThreads = 0;
  int startedThreads = 0;
  int desiredThreads = 0;
  int activeThreads = 0;
  int highestActive = 0;
  int activeLocalIO = 0;
  int activeWaiters = 0;
  int suspendCount = 0;
  const bool *serverStartedP = nullptr;
};

// What the events exporter shows of one NSD: a served disk's state, I/O
// count, size in MiB (0 while it is not open) and its two servers.
struct NsdEeDiskInfo
{
  const char *status = "unknown";
  int ioCount = 0;
  int64_t sizeMiB = 0;
  NodeAddr primary, backup;
};

// Fills the record from the daemon's server (counters 0 and no list
// before nsdServerInit); returns it, null for null.
NsdBxpmonInfo *nsdServerPmonInfo(NsdBxpmonInfo *infoP);

// The events exporter's line for the NSD `name` into bufP (size bytes):
// "_nsddisk_ _name_ %s _dstatus_ %s _iocnt_ %d _size_ %d _addrpri_ %s
// _addrbak_ %s\n" with the served disk's state, I/O count, size in MiB
// (0 while it is not open) and its two servers; "unknown", 0, 0 and no
// servers when the server is not started or does not serve it.  Returns
// the line's length as snprintf does: size or more means it was cut, 0
// for no buffer.
int eeNsdDiskInfoDump(const char *name, char *bufP, int size);

#endif
