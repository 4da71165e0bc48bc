// The NFS open-file cache's watch process, which closes idle NFS opens.
#ifndef QX_KERNEXT_NFS_H
#define QX_KERNEXT_NFS_H

#include <stdint.h>

#include "qx/cxi/cxi.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/kxHandlers.h"

// One cached NFS open of an OS node, on the LRU list headed by NFSLRUHead
// (least recently used first after the head).
struct NFSData
{
  NFSData *nextP;
  NFSData *prevP;
  cxiTimeStruc_t releaseTime;  // when the last user gave it back
  void *osNodeP;
  int32_t modeFlags;
  int32_t refCount;  // NFS threads using it
  BRIXVInfo vinfo;   // the open's record
  uint16_t vcmRights;  // 0x100 or 0x200: the layer keeps the open
  uint8_t reserved[10];
};

// Rights of the layer that keep an entry open.
const uint16_t NFS_VCM_KEEP = 0x100 | 0x200;

extern NFSData NFSLRUHead;

extern cxiKProcData_t NFSKProc;
extern int32_t NumNFSDataObjects;
extern int32_t MaxOpenNFSFiles;
extern int32_t MinOpenNFSFiles;

int NFSWatchKprocInit();
void NFSWatchKprocTerm();
void NFSWatchKprocWait();
// Closes the idle cached open of an open instance (a kernel address) so
// that the daemon can grant an SMB request it conflicts with.
void kxFindCloseNFS1(uint32_t oiK);
// Closes the idle cached opens whose mount version went stale; 0.
int cleanupStaleNFS();

#endif
