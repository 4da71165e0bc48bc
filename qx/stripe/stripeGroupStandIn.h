// STAND-IN until the stripe group object exists: the few members that disk
// addresses, the inode and indirect-block views, the metadata validators
// and the disk layer read of it.  `StripeGroup` embeds its descriptor (the
// real `StripeGroupDesc`).  Header only: the module builds the code that
// reads it.  The real class replaces this file and keeps these member
// names.
#ifndef QX_STRIPE_STRIPEGROUPSTANDIN_H
#define QX_STRIPE_STRIPEGROUPSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/stripe/StripeGroupDesc.h"

class StripeGroup;
class TokenClass;

// What the disk layer reports to the file system manager and its panic,
// through a table that tests replace with fakes.  By default a failed disk
// becomes Unavailable and a panic marks the stripe group.
struct StripeGroupDiskOps
{
  Errno (*SGDiskFailed)(StripeGroup *sgP, int diskIndex, Errno err);
  void (*SGPanic)(StripeGroup *sgP, Errno err);
  // The local-access rediscovery thread (started with 0).
  void (*reDiscoverLocalAccessThread)(StripeGroup *sgP, int arg);
};

class StripeGroup
{
 public:
  StripeGroupDesc sgDesc;
  // Disk access settings of the mount and the node (disk layer).
  int32_t panicked = 0;
  int32_t useNsdServer = 2;           // never 0, always 1, asneeded 2, asfound 3
  uint32_t lastLclAccessDiscovery = 0xFFFFFFFFu;  // coarse seconds; all ones: never
  int32_t fullBlockSectors = 0;       // a full block in sectors
  int32_t homeClusterDmsIndex = 0;    // in-flight counter slot of the home cluster
  int32_t homeClusterUsesDiskLease = 0;
  Errno (*checkLeaseForIO)(StripeGroup *sgP, int wait) = nullptr;
  char fullName[64] = "";
  // What the lock manager reads besides: the use count, the closing word
  // (the last use's teardown runs) and the token domain (null while there
  // is none).
  int32_t useCount = 1;
  int32_t closing = 0;
  TokenClass *tokenDomainP = nullptr;
  // What the command messages read: the reason of a panic and whether a
  // command has shown it, the log recovery's error, and whether the file
  // system is mounted on this node.
  Errno panicReason = 0;
  int32_t panicReasonShown = 0;
  Errno logRecoveryError = 0;
  int32_t mountedHere = 0;

  bool isPanicked() const { return panicked != 0; }
  const char *getFullName() const { return fullName; }
  int32_t getDiskAvailability(int diskIndex) const
  {
    const SGDiskData *d = sgDesc.getDiskData(diskIndex + 1);
    return d == nullptr ? DiskAvailable : d->availability;
  }
  [[nodiscard]] Errno SGDiskFailed(int diskIndex, Errno err) { return diskOps.SGDiskFailed(this, diskIndex, err); }
  void SGPanic(Errno err) { diskOps.SGPanic(this, err); }

  [[nodiscard]] static Errno defaultDiskFailed(StripeGroup *sgP, int diskIndex, Errno)
  {
    SGDiskData *d = diskIndex >= 0 && diskIndex < sgP->sgDesc.nDiskDataItems
                      ? sgP->sgDesc.diskDataPP[diskIndex]
                      : nullptr;
    if (d != nullptr)
      d->availability = DiskUnavailable;
    return E_OK;
  }
  static void defaultPanic(StripeGroup *sgP, Errno) { sgP->panicked = 1; }
  static void defaultRediscover(StripeGroup *, int) {}
  static inline StripeGroupDiskOps diskOps = {defaultDiskFailed, defaultPanic, defaultRediscover};

  int getDiskAddrSize() const { return sgDesc.diskAddrSize; }
  const StripeGroupDesc *getSGDescP() const { return &sgDesc; }
};

// `StripeGroupCfg::SGTableMutex` held by the calling thread.
inline bool StripeGroupTableMutexHeld()
{
  return false;
}

#endif
