// The records of one quorum read of the file system descriptor: one per
// disk name, remembering whether the disk was fenced during the read
// (never undone within it), its fence result, and the result and version
// of its replica read in the current evaluation pass.
#ifndef QX_STRIPE_SGDESCREAD_H
#define QX_STRIPE_SGDESCREAD_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;
class StripeGroupDesc;

// The pseudo replica kept in the catalog directory: never fenced, never
// found.
extern const char *const CatalogReplicaName;
extern const char *const CatalogReplicaDriverType;

// readSGDesc's flag: every disk open waits for NSD servers.
const int DescReadWaitForServersFlag = 0x08;
// The list's open flag of the same meaning.
const int DescReadWaitForServers = 0x1;
// Status bits of a successful quorum read.
const int DescReadStale = 1;     // fewer than a write quorum hold the newest version
const int DescReadDiffers = 2;   // a replica of that version has other contents
const int DescReadNotAll = 4;    // not every replica was read

class DescReadResult
{
 public:
  DescReadResult(const char *name, Errno *errP);
  ~DescReadResult();
  DescReadResult(const DescReadResult &) = delete;
  DescReadResult &operator=(const DescReadResult &) = delete;

  // Opens the disk when the stripe group has no open Disk of this name
  // and reads its replica into descP; the result is kept.
  Errno read(StripeGroupDesc *descP, const char *driverType, int sectorSize, StripeGroup *sgP, int requester);

  char *nameP = nullptr;
  bool fenced = false;
  bool readThisPass = false;
  int openFlags = 0;
  uint32_t configVersion = 0;
  DiskUID fsUid = {};  // the file system id of the replica read
  Errno readResult = -1;
  DescReadResult *nextP = nullptr;
  Errno fenceResult = 0;
};

class DescReadList
{
 public:
  DescReadList(StripeGroup *sg, int requester, int flags) : sgP(sg), requester(requester), openFlags(flags) {}
  ~DescReadList();
  DescReadList(const DescReadList &) = delete;
  DescReadList &operator=(const DescReadList &) = delete;

  // The replica of `name` into descP, fencing the disk first when this
  // read has not; a disk already read in this pass is answered from its
  // record (only the version is set).  *rPP gets the record.
  Errno read(StripeGroupDesc *descP, const char *name, const char *driverType, int sectorSize,
             DescReadResult **rPP);
  bool lastReadWasCached() const { return cached; }
  Errno fenceDone(const char *name);
  bool isFenced(const char *name) const;
  Errno fenceRes(const char *name, Errno result);
  // The fenced flags into the stripe group's disk records of those names.
  void UpdatefenceRes(StripeGroup *sg);
  void discardReadResults();

 private:
  DescReadResult *find(const char *name) const;
  Errno findOrAdd(const char *name, DescReadResult **rPP);

  StripeGroup *sgP;
  DescReadResult *firstP = nullptr;
  int requester;
  bool cached = false;
  int openFlags;
};

#endif
