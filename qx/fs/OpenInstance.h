// Open files and open instances in the shared segment, as far as they are
// built: the fields that the kernel module's per-open records use.  An
// open file is a cached object of the file class, keyed by its stripe
// group's id (key words 0 and 1), inode number (word 2) and snapshot id
// (word 3), and carries the file's metadata; an open instance is one open of it, paired for life with one
// kernel record (`BRIXVInfo`).  Both records grow with the open-file cache;
// the daemon and the module read them through this one definition.
#ifndef QX_FS_OPENINSTANCE_H
#define QX_FS_OPENINSTANCE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/fs/metadata/FileMetadata.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/KPtr.h"

class OpenFile : public CacheObj
{
 public:
  int32_t filesetId;
  FileMetadata metadata;

#ifndef KOVA_KERNEL
  explicit OpenFile(MutexName name) : CacheObj(name), filesetId(-1), metadata(this) {}
#endif

  uint32_t getInodeNum() const { return key.w[2]; }
  int32_t getSnapId() const { return static_cast<int32_t>(key.w[3]); }
  int32_t getFilesetId() const { return filesetId; }
};

class OpenInstance
{
 public:
  KPtr<OpenFile> ofP;  // 0 while on the free list
  // The kernel's record of this instance (a kernel address outside the
  // segment, which the daemon only tests for 0).
  uint32_t vinfoP;
};
static_assert(sizeof(OpenInstance) == 8);
// The file set id follows the 68 bytes of the cached object, then the
// file's metadata.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(OpenFile, filesetId) == 68);
static_assert(offsetof(OpenFile, metadata) == 72);
#pragma GCC diagnostic pop

#endif
