// One mounted file system on this node: the file-level state every file
// operation of the file system needs besides its stripe group, above all
// the list of its cached open files and the iterators walking it, the
// sync tickets, the metadata-file objects and the prefetch budget.
#ifndef QX_FS_FILESYSTEM_H
#define QX_FS_FILESYSTEM_H

#include <stdint.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

class AclSource;
class FileListIterator;
struct ext_id_t;
class FilesetMetadata;
class LLOpenFile;
class OpenFile;
class OpenInstance;
class SGInodeMap;
class StripeGroup;

// One repair scan of a file system at a time.
class RepairInfo
{
 public:
  RepairInfo();
  // Registers a run, first waiting (and saying so on the tool) while
  // others are registered; endRepair unregisters it and wakes the waiters
  // (RepairReport.C).
  void beginRepair(int sock);
  void endRepair();
  ThMutex repairMutex;  // "Repair SG"
  ThCond repairCond;    // "Repair SG", on repairMutex
  int32_t nPendingRepairs;
};

// A list of open instances chained through their nextInstP/prevInstP.
struct InstList
{
  SXPtr<OpenInstance> headP;
  SXPtr<OpenInstance> tailP;
  int32_t nElements;
};

// The prefetch buffers a file system would like: from its undeleted
// disks (at least 7), its full block size, its allocation map type (0
// scatter, 1 cluster), the full-block read and write times (seconds) and
// the disks' throughput (bytes per second), unless a positive configured
// count replaces the estimate; plus one per active instance.
int32_t DesiredPrefetchBuffers(int nDisks, int32_t blockSize, int32_t blockMapType, double readSec, double writeSec,
                               double throughput, int32_t configured, int32_t nActive);

class AllocMgrServer;

class FileSystem
{
 public:
  // Guards the open-file list, the iterator chain and the instance lists.
  ThMutex fsMutex;  // "File System"
  int32_t syncNextTicket = 0;
  int32_t syncAvailTicket = 0;
  ThCond syncWaitCond;  // "Sync FS", on fsMutex
  SXPtr<StripeGroup> sgP;
  // The metadata files the file system's operations find through it: the
  // inode file, the block allocation map of pool 0, the inode allocation
  // map file and the fileset metadata file (null until the mount sets
  // them), the inode allocation map object and the fileset metadata.
  LLOpenFile *inodeFileP = nullptr;
  LLOpenFile *blockAllocFileP = nullptr;
  LLOpenFile *inodeAllocFileP = nullptr;
  LLOpenFile *filesetFileP = nullptr;
  SGInodeMap *inodeMapP = nullptr;
  FilesetMetadata *filesetMetaP = nullptr;
  // The free-inode figures of the file system (made with its first block
  // allocation map, in the shared heap; the inode map points to it).
  AllocMgrServer *allocMgrServerP = nullptr;
  // The cached open files, appended at the tail, linked through their
  // fsNextP/fsPrevP.
  SXPtr<OpenFile> openFileHeadP;
  SXPtr<OpenFile> openFileTailP;
  FileListIterator *fileListIterP = nullptr;
  RepairInfo repairInfo;
  int32_t desiredPrefetchBuffers = -1;
  int32_t maxPrefetchBuffers = 0;
  int32_t nActiveInstances = 0;
  int32_t targetMaxVersionNumber = 0;
  int32_t baseTargetMaxBufsPerInstance = 0;
  int32_t extraBufsPerInstance = 0;
  int32_t totalBuffersInUse = 0;
  uint64_t lastSyncLSN = 0;
  // The ACL data file (null until the open makes it) and its data bytes
  // per block, once it is initialised.
  AclSource *aclDataFileP = nullptr;
  int32_t dataBytesPerAclBlock = 0;
  // The active instances by whether they may start another prefetch
  // (under the "Prefetch list" mutex), and the earliest time idle
  // instances are looked for again.
  InstList ineligibleList;
  InstList aboveTargetList;
  InstList belowTargetList;
  HiResTime nextStealTime;
  // The inode numbers of cleaned files with extended attributes whose
  // attribute byte ranges are still to be given up (under fsMutex): a
  // worker takes them 64 at a time.
  static constexpr int XAttrBatchSize = 64;
  int32_t nXAttrBatch = 0;
  int32_t xattrBatch[XAttrBatchSize] = {};

  // The prefetch budget: the buffers the file system would like from its
  // disks, block size and disk speed; the grant of the page pool and its
  // division among the active instances (M: "Prefetch list" held).
  int32_t getDesiredBuffersForPrefetch();
  void setBuffsForPrefetch(int32_t n);
  void updateTargetMaximaM();
  void reclassifyInstsAboveTargetMaxM();
  void reclassifyInstsBelowTargetMaxM(bool wake);
  void stealFromInactiveInstancesM();

  // Bound to its stripe group, which must not have one yet: counted among
  // the open files held by file systems and recorded as the group's.
  explicit FileSystem(StripeGroup *sgP);
  // Unbound: a file system object that pieces of the metadata code are
  // built and tested against before a stripe group owns it.
  FileSystem();
  // The open-file list must be empty.
  ~FileSystem();
  // A bound object in the shared segment: null when memory runs out.
  static FileSystem *newFileSystem(StripeGroup *sgP);
  // Destroys and frees what newFileSystem made.
  static void deleteFileSystem(FileSystem *fsP);
  FileSystem(const FileSystem &) = delete;
  FileSystem &operator=(const FileSystem &) = delete;

  // With fsMutex held: appends a file at the tail, or unlinks it after
  // moving every iterator past it.
  void appendOpenFile(OpenFile *ofP);
  void unlinkOpenFile(OpenFile *ofP);
  // With fsMutex held: steps the iterators off a file about to leave the
  // list.
  void fixFileListIterator(OpenFile *ofP);

  // The realm recorded in the ACL of the index, in this node's byte order,
  // in *realmP: realmP, or null for index 0, an ACL that can't be
  // retrieved, an ACL without a realm and a damaged one.
  ext_id_t *getObjectRealm(uint32_t aclIndex, ext_id_t *realmP);

  // The online check's walks over the cached files (FileSystemWalks.C,
  // with the write-back): every flush in progress waited for, then this
  // node's queued frees of every pool flushed; and every file's in-memory
  // allocations reported (a file whose inode lock is busy skipped), then
  // the queued frees flushed.  The first error stops the walk.  The fake
  // sync answers its flush's error: frees still queued here would look
  // like lost blocks to the check's compare, which must not go on.
  [[nodiscard]] Errno FakeSync();
  [[nodiscard]] Errno recordIncoreAllocations();

  // The dump command's lines of the object (DumpFileSystem.C, the
  // daemon's).
  void dump() const;

 private:
  void construct();
  bool bound = false;
};

// Sets the dump command's "files", "instances", "buffers" and "ialloc" sections
// (FileDump.C).
void fileDumpClassInit();

// A walk over the files that were in the list when it was made and are
// still there when it reaches them, each at most once; files appended
// later are never returned.  Usually on the caller's stack.
class FileListIterator
{
 public:
  explicit FileListIterator(FileSystem *fsP);
  ~FileListIterator();
  FileListIterator(const FileListIterator &) = delete;
  FileListIterator &operator=(const FileListIterator &) = delete;

  // The next file, without a hold.
  OpenFile *getNextM();
  // The next file with a cache hold the caller releases with
  // cacheObjReleM under the file's mutex.
  OpenFile *getNextAndHold();

  FileSystem *fsP;
  OpenFile *nextP;
  OpenFile *lastP;
  FileListIterator *nextIterP;

 private:
  void advance(OpenFile *ofP);
};

#endif
