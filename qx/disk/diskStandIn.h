// STAND-IN until the disk object and its I/O scheduler exist: a `Disk`
// with the fields the descriptor routines read and fill, and `doIO` with
// its real arguments, performed as the scheduler performs I/O on a disk
// that is a regular file: synchronous reads and writes of the file (opened
// with O_DSYNC, so a completed write is on the device).  No mailbox
// records, no I/O history, no NSD path.  openFile stands for the device
// open of the disk layer.
#ifndef QX_DISK_DISKSTANDIN_H
#define QX_DISK_DISKSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/pagemgr/Buffer.h"

struct cxiXmem_t;

enum DiskOperation : int32_t
{
  DiskRead = 0,
  DiskWrite = 1,
};

// The disk is not open.
const Errno E_DISK_NOT_OPEN = 208;

class Disk
{
 public:
  int32_t sectorSize = -1;  // -1: not known yet, 512 is used
  int32_t diskIndex = -1;   // index in its file system, -1 for none
  DiskUID diskUID = {};
  int64_t descAreaStart = 0;
  int32_t descAreaSectors = 0;
  int64_t firstPaxosSector = 4090;
  int32_t nPaxosSectors = 8;
  int32_t online = 0;
  int32_t fileHandle = -1;

  Disk() = default;
  Disk(const Disk &) = delete;
  ~Disk() { closeFile(); }

  // Opens a regular file as the disk's device; read-only when asked.
  Errno openFile(const char *path, bool readOnly);
  void closeFile();

  // One synchronous transfer of nSectors from sector into or out of the
  // buffer's data at bufOffset (dataP and xmemP only without a buffer,
  // which this stand-in does not serve).  0 or the Errno of the I/O; 208
  // when the disk is not open.
  Errno doIO(DiskOperation op, int diskNum, long long sector, int nSectors, Buffer *bufP,
             BufferType bufType, char *dataP, cxiXmem_t *xmemP, int bufOffset, int ioFlags,
             unsigned failDiskOnError, unsigned dmsExempt, int tag32, long long tag64);

  // The sector size in bytes.
  int getSectorSize() const { return sectorSize == -1 ? 512 : sectorSize; }
  bool isOnline() const { return online != 0; }
};

#endif
