// One directory as the directory check holds it: the operation that has
// it open and locked xw, its blocks through the directory update
// protocol's view of a cached directory, the block held now and the
// check's action.  Built on the stack of the checker that walks the
// directory; the block and open-file steps are the check's own (Fsck.h).
#ifndef QX_PFSCK_DIRINFO_H
#define QX_PFSCK_DIRINFO_H

#include <stdint.h>

#include <optional>
#include <unordered_set>

#include "qx/fs/DirFileCached.h"
#include "qx/fs/DirUpdate.h"
#include "qx/fs/Direct.h"
#include "qx/fs/FSOperation.h"
#include "qx/pfsck/Fsck.h"

class FsckCache;
class Inode;
class OpenFile;
struct InodeProblem;

struct DirInfo
{
  FSOperation fsOp;
  Direct ddb;
  int iNum = -1;
  int snapId = 0;
  Inode *inodeP = nullptr;
  CheckFixAction action = Check;
  FsckCache *cacheP = nullptr;
  InodeProblem *problemP = nullptr;
  // The directory's fileset and generation as its inode image had them
  // when the check began with it (the image may be re-read meanwhile).
  int filesetId = 0;
  uint32_t gen = 0;
  uint16_t links = 0;
  // The directory's data belongs to the snapshot checked: only then may
  // its problems be repaired here.
  bool data = true;
  OpenFile *ofP = nullptr;
  std::optional<CachedDirFile> dirFile;
  std::optional<DirOp> dirOp;
  DirBlock *blockP = nullptr;  // the block held, null none
  bool dirModified = false;
  // The subdirectories whose entries the walk of the directory counted: a
  // second entry naming one is a second name of a directory.
  std::unordered_set<int> subdirsCounted;

  DirInfo() = default;
  DirInfo(const DirInfo &) = delete;
  DirInfo &operator=(const DirInfo &) = delete;
};

// The hash level block b of the open directory must carry, from which of
// its blocks exist: 0 to 31, or -1 when its number has no buddy where it
// must have one (its level cannot be told).
int findHashLevel(DirFile *dfP, int64_t b);
// The name of a directory's parent entry.
bool isDotDotName(const char *name);
// Whether an inode image is a directory's.
bool isDirectoryImage(const Inode *inodeP);

#endif
