// The inodes a replay leaves for the file system manager to rewrite to all
// their replicas once the replay has succeeded: those of blocks whose
// final write reached only some replicas, and those of replicated blocks
// whose inode is replicated too.  The replay routines add to it through
// the caller argument of their LogRecovery; one replay thread uses it.
#ifndef QX_LOG_INODERECOVERYLIST_H
#define QX_LOG_INODERECOVERYLIST_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/fsDiskAddr.h"

class InodeRecoveryList
{
 public:
  enum FlagsToSet
  {
    setNoFlag = 0,
    setDataMissed = 1,
    setMetadataMissed = 2,
  };
  struct Entry
  {
    int32_t inodeNum;
    int32_t snapId;
    RepDiskAddr inodeAddr;
    bool dataMissed;
    bool metadataMissed;
  };

  int count = 0;
  int capacity = 0;
  Entry *entries = nullptr;

  InodeRecoveryList() = default;
  ~InodeRecoveryList();
  InodeRecoveryList(const InodeRecoveryList &) = delete;
  InodeRecoveryList &operator=(const InodeRecoveryList &) = delete;

  // 0; E_VALIDATE when the inode is listed already with another address;
  // E_NOMEM when the list cannot grow.  A second add of the same inode
  // only adds its flags.
  [[nodiscard]] Errno addInode(int inodeNum, int snapId, const RepDiskAddr &inodeAddr, FlagsToSet flags);
  // The entry of an inode, or null.
  const Entry *find(int inodeNum, int snapId) const;
};

#endif
