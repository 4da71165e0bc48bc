// Open files and open instances in the shared segment, as far as they are
// built: the fields that the kernel module's per-open records use.  An
// open file is a cached object of the file class, keyed by its stripe
// group's id (key words 0 and 1), inode number (word 2) and snapshot id
// (word 3); an open instance is one open of it, paired for life with one
// kernel record (`BRIXVInfo`).  Both records grow with the open-file cache;
// the daemon and the module read them through this one definition.
#ifndef QX_FS_OPENINSTANCE_H
#define QX_FS_OPENINSTANCE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/fs/metadata/FileMetadata.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SXPtr.h"

class BufferDesc;
class FileSystem;

class OpenFile : public CacheObj
{
 public:
  int32_t filesetId;
  // The mounted file system of the file.
  SXPtr<FileSystem> fsP;
  // The inode image, block map and dirty counts.
  FileMetadata metadata;
  // What the buffer cache uses besides: the file's list of its buffer
  // descriptors (under the object mutex, with a count of its changes;
  // its dirty buffers are counted in the metadata), whether direct I/O
  // must flush first,
  // whether it is mapped for writing, the thread holding its flush flag
  // (0: none) and its generation number.
  SXPtr<BufferDesc> firstBufferP;
  int32_t bufferListChangeCount;
  int32_t rsvd752;
  uint8_t dioFlushNeeded;
  uint8_t mappedRW;
  uint8_t rsvd[2];
  int32_t inodeFlushHolder;
  uint32_t genNum;

#ifndef KOVA_KERNEL
  explicit OpenFile(MutexName name)
    : CacheObj(name), filesetId(-1), metadata(this), bufferListChangeCount(0), rsvd752(0),
      dioFlushNeeded(0), mappedRW(0), rsvd{0, 0}, inodeFlushHolder(0), genNum(0)
  {
    fsP = nullptr;
    firstBufferP = nullptr;
  }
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
  // Buffers this instance owns while they are prefetched or written
  // behind (under the "Prefetch list" mutex).
  int16_t nPrefetchedBuffers;
  int16_t nWritebehindBuffers;
};
static_assert(sizeof(OpenInstance) == 12);
static_assert(offsetof(OpenInstance, nPrefetchedBuffers) == 8);
// The file set id follows the 68 bytes of the cached object, then the
// file system and the file's metadata.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(OpenFile, filesetId) == 68);
static_assert(offsetof(OpenFile, fsP) == 72);
static_assert(offsetof(OpenFile, metadata) == 80);
static_assert(offsetof(OpenFile, firstBufferP) == 744);
static_assert(offsetof(OpenFile, rsvd752) == 752);
static_assert(offsetof(OpenFile, inodeFlushHolder) == 760);
static_assert(sizeof(OpenFile) == 768);
#pragma GCC diagnostic pop

#endif
