// What the block map's walks, level raise and child pointer updates share
// (daemon only): a block's address entries, an indirect block's length,
// the file system's log, and log reservations given back on every path.
#ifndef QX_FS_METADATA_BLOCKMAPROAD_H
#define QX_FS_METADATA_BLOCKMAPROAD_H

#include <stdint.h>
#include <string.h>

#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/OpenInstance.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

// No recovery log is open on this node for the file system.
const Errno E_NO_LOG = E_NOTREADY;


// The address entries of a descriptor's image: the inode's count for the
// pseudo-indirect block, a whole block's otherwise.
inline void blockEntries(FileMetadata *fmP, indBlockDesc *ibdP, DiskAddrContainer *dacP)
{
  const StripeGroupDesc *d = fmP->ofP->sgP.get()->getSGDescP();
  const int n = ibdP == fmP->pseudoIbdP.get() ? d->getDiskAddrsPerInode() : d->getDiskAddrsPerIndBlock();
  dacP->init(dataOf(ibdP->bufferP.get()) + IndirectBlock::headerLen, d->diskAddrSize, n);
}

// A block number over a fan-out.  Every lookup divides: block numbers
// below 2^32 take the 32-bit division, a fraction of the 64-bit one's cost.
inline int64_t divFanout(int64_t n, int fanout)
{
  if (static_cast<uint64_t>(n) <= UINT32_MAX && fanout > 0)
    return static_cast<uint32_t>(n) / static_cast<uint32_t>(fanout);
  return n / fanout;
}

inline int indBlockSectors(const StripeGroupDesc *d)
{
  return d->getSectorsPerIndBlock();
}

// The generation as the inode stores it (the log's 'g' field).
inline uint32_t storedGeneration(const GenNum &g)
{
  uint32_t w;
  memcpy(&w, &g.gen, 4);
  return w;
}

// Reservations of one record type, the unused ones given back at the end.
class LogReservation
{
 public:
  LogReservation(LogFile *lf, LogRecordType t) : lfP(lf), type(t) {}
  ~LogReservation() { release(); }
  LogReservation(const LogReservation &) = delete;
  LogReservation &operator=(const LogReservation &) = delete;

  [[nodiscard]] Errno take(int n)
  {
    if (n <= 0)
      return E_OK;
    if (lfP == nullptr)
      return E_NO_LOG;
    Errno err = lfP->reserve(type, 0, n);
    if (err == E_OK)
      held += n;
    return err;
  }
  // One record appended.
  void used()
  {
    LOGASSERT_TEXT(held > 0, "nReserved > 0");
    held--;
  }
  void release()
  {
    if (held > 0 && lfP != nullptr)
      lfP->releaseReservation(type, 0, held);
    held = 0;
  }
  int count() const { return held; }

 private:
  LogFile *lfP;
  LogRecordType type;
  int held = 0;
};

// An append other than a panic's is a fault of the daemon.
inline void checkAppend(Errno err)
{
  LOGASSERT_TEXT(err == E_OK || err == E_PANIC, "err == E_PANIC");
}

#endif
