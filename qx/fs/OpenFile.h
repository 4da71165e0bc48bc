// An open file: the cached object of one file (one inode of one snapshot
// of one file system) in the segment shared with the module, an entry of
// the open-file cache (object class 2) keyed by its stripe group's id (key
// words 0 and 1), inode number (word 2) and snapshot id (word 3).  The
// record grows with the open-file cache; the daemon and the module read it
// through this one definition, its pointers in 4-byte segment form.
#ifndef QX_FS_OPENFILE_H
#define QX_FS_OPENFILE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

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
  // The flush flag: 1 while one thread (inodeFlushHolder) writes back or
  // reshapes the file's buffers and inode; waiters on inodeFlushCond.
  uint8_t inodeFlushFlag;
  uint8_t rsvd;
  int32_t inodeFlushHolder;
  uint32_t genNum;
  ThCond inodeFlushCond;  // "wait for inodeFlushFlag", on the object mutex
  // The file's neighbours in its file system's list of open files (under
  // the file system's mutex).
  SXPtr<OpenFile> fsNextP;
  SXPtr<OpenFile> fsPrevP;
  // The sync iteration at which the file entered the cache, and at which
  // the sync's data pass and inode pass last handled it.
  int32_t syncIterInit;
  int32_t syncIterLastData;
  int32_t syncIterLastFile;
  int32_t rsvd804;

#ifndef KOVA_KERNEL
  explicit OpenFile(MutexName name)
    : CacheObj(name), filesetId(-1), metadata(this), bufferListChangeCount(0), rsvd752(0),
      dioFlushNeeded(0), mappedRW(0), inodeFlushFlag(0), rsvd(0), inodeFlushHolder(0), genNum(0),
      inodeFlushCond(&mutex, 45),  // "wait for inodeFlushFlag"
      syncIterInit(0), syncIterLastData(0), syncIterLastFile(0), rsvd804(0)
  {
    fsP = nullptr;
    firstBufferP = nullptr;
    fsNextP = nullptr;
    fsPrevP = nullptr;
  }
#endif

  uint32_t getInodeNum() const { return key.w[2]; }
  int32_t getSnapId() const { return static_cast<int32_t>(key.w[3]); }
  int32_t getFilesetId() const { return filesetId; }

#ifndef KOVA_KERNEL
  // Takes the flush flag for the calling thread; with mutexHeld the caller
  // holds the object mutex (and holds it on return).  With noWait, 54
  // (E_WOULDBLOCK) while another thread holds it; otherwise waits.  A
  // failing wait's error (a broadcast at shut-down) comes back with the
  // flag untouched.  The holder never waits for itself.
  [[nodiscard]] Errno AcquireFlushFlag(uint32_t mutexHeld, uint32_t noWait);
  // Gives the calling thread's flush flag back and wakes one waiter.
  void ReleaseFlushFlag(uint32_t mutexHeld);
#endif
};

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
static_assert(offsetof(OpenFile, inodeFlushCond) == 768);
static_assert(offsetof(OpenFile, fsNextP) == 784);
static_assert(offsetof(OpenFile, syncIterInit) == 792);
static_assert(sizeof(OpenFile) == 808);
#pragma GCC diagnostic pop

#endif
