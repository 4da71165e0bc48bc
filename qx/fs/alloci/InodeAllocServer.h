// The free-inode figures of a file system's inode allocation segments.
//
// On every node each segment keeps a client record (IAllocClient, in the
// segment) with its count of free inodes; a change lists the segment on
// the server's changed-segment list, from which the node's reports to the
// allocation manager are gathered (SGInodeMap::gatherInodeInfo).  On the
// file system manager the server also keeps the table of every segment's
// count and their total, built from the map and kept current from the
// reports (SGInodeMap::updateInodeInfo).  The stripe group's allocation
// manager mutex guards the table, the total's updates from reports and
// the list.
#ifndef QX_FS_ALLOCI_INODEALLOCSERVER_H
#define QX_FS_ALLOCI_INODEALLOCSERVER_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"

class FileSystem;
class SGInodeMap;
class StripeGroup;

// One segment's count in the table.
struct ISegCount
{
  int64_t freeInodes;
  HiResTime time;
};

class AllocMgrServer
{
 public:
  int32_t total_free_inodes = 0;
  int32_t local_inode_activity = 0;  // frees minus allocations on this node
  ISegCount *sisiP = nullptr;        // [segment][region], row-major; null: none
  int32_t nRows = 0;                 // segments per region
  int32_t nCols = 0;                 // regions
  SGInodeMap *imP = nullptr;
  int32_t (*imodified_segs)[2] = nullptr;  // (segment, region) pairs
  int32_t num_elements = 0;
  int32_t defined_num_elements = 0;
  StripeGroup *sgP = nullptr;
  int32_t initializing = 0;

  AllocMgrServer(StripeGroup *sgP, Errno *errP);
  ~AllocMgrServer();
  // Makes the server of a mounted file system in the shared heap when it
  // has none (under the stripe group's allocation manager mutex); 12
  // without memory.
  [[nodiscard]] static Errno ensureForFileSystem(FileSystem *fsP);
  // Destroys the file system's server; its inode map forgets it first.
  static void deleteOfFileSystem(FileSystem *fsP);
  AllocMgrServer(const AllocMgrServer &) = delete;
  AllocMgrServer &operator=(const AllocMgrServer &) = delete;

  // Builds the table from the map's segments (their free counts) on up
  // to 8 threads; a build already made or in progress elsewhere counts as
  // done.  231 off the file system manager, 666 on a panicked file
  // system, 12 without memory, or a counting error; every error panics
  // the file system, and but for 666 the table is released.
  [[nodiscard]] Errno initISSI();
  // initISSI again while it answers 11, with lockMap the map's mutex
  // held around it (the manager's recovery; a rebuilt map holds it).
  [[nodiscard]] Errno initServerDataStructures(int lockMap);
  void deallocISSI();

  // The changed-segment list: each pair at most once; a list that cannot
  // grow leaves the pair out (its count is reported with its next change).
  void add_to_interesting_list(int32_t seg, int32_t region, int mutexHeld);
  void rm_from_interesting_list(int32_t seg, int32_t region);
  // The net change of this node's allocations and frees.
  void addLocalActivity(int32_t delta);

  void dump() const;

 private:
  friend class IAllocMgrWork;
  [[nodiscard]] Errno Iinit(int32_t region, int32_t seg);
};

#endif
