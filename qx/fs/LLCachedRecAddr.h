// A cached record address: where one record of a reserved metadata file
// lies on disk, remembered by the record's user (the per-file metadata of
// the inode layer, allocation segments, fileset records, a metadata file
// for its own inode) so that later reads and writes skip the block lookup.
//
// It lives in the shared segment, embedded in its user, and keeps its
// pointers in 4-byte words: 48 bytes, the size the module's structure-size
// table gives.  While attached to a file it sits on the file's list of
// cached record addresses, so that a change of the file's block addresses
// can find it.  Built into the module as well (for its size): nothing here
// may need the C library.
#ifndef QX_FS_LLCACHEDRECADDR_H
#define QX_FS_LLCACHEDRECADDR_H

#include <stddef.h>
#include <stdint.h>

#include "qx/disk/fsDiskAddr.h"
#include "qx/tasking/SXPtr.h"

class LLOpenFile;

class LLCachedRecAddr
{
 public:
  SXPtr<LLOpenFile> llfP;  // the file it is attached to; null when not attached
  int32_t recordNum;
  RepDiskAddr recDA;        // the record's replicated address; null when unknown
  int16_t nSectors;         // sectors of the last transfer through it
  int16_t outOfBandUpdate;  // the manager changed the record behind this node's back
  SXPtr<LLCachedRecAddr> nextP;
  SXPtr<LLCachedRecAddr> prevP;

#ifndef KOVA_KERNEL
  // Not attached, null address, every field 0.
  LLCachedRecAddr();
  ~LLCachedRecAddr();
  LLCachedRecAddr(const LLCachedRecAddr &) = delete;
  LLCachedRecAddr &operator=(const LLCachedRecAddr &) = delete;

  // Detaches first, then puts this address at the head of the file's list.
  // Several threads may attach and detach the same address at once (the
  // readers of one file under a shared lock): what they found attached
  // before taking the file's mutex is looked at again under it.
  void attach(LLOpenFile *fileP);
  void detach();
  // Links this detached address at the head of fileP's list; the caller
  // holds fileP's range lock mutex.
  void linkLocked(LLOpenFile *fileP);
  // Attached, and the record's block lies in the file's migrating range.
  bool isMigrating() const;
  // Detaches and forgets the record and its address.
  void setToNULL();
  // Waits while the record's block is being migrated; must be attached.
  void waitForMigrate();
  // A number that grows whenever out-of-band changes of the file make
  // cached addresses stale: 0 when not attached.
  uint32_t getOutOfBandUpdateCookie() const;
  // The address, then its sector count, file, record and links, for the
  // dumps (OpenFileDump.C).
  void xcdb() const;
#ifdef KOVA_TEST_HOOKS
  // Test builds: called by attach and detach between their look at llfP
  // and taking the file's mutex, so that a test can let another user of
  // the same address go first.
  static void (*beforeFileMutexHook)(LLCachedRecAddr *p);
#endif
#endif
};
static_assert(sizeof(LLCachedRecAddr) == 48);
static_assert(offsetof(LLCachedRecAddr, recDA) == 8);
static_assert(offsetof(LLCachedRecAddr, nSectors) == 36);
static_assert(offsetof(LLCachedRecAddr, nextP) == 40);

#endif
