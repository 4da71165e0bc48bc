// What the stripe group asks of the reserved metadata files, whose objects
// (LLOpenFile) belong to the file system layer above it: opening a
// snapshot's inode file or fileset metadata file, syncing, destroying and
// deleting one, rebuilding its indirect-block cache, where a snapshot's
// inode file records an inode, and the dump.  The file system layer
// installs the calls when it starts (LLOpenFile_Init); a program without
// that layer has no metadata files, and an open there answers ENOSYS.
// Tests replace the calls.
#ifndef QX_STRIPE_LLFILECALLS_H
#define QX_STRIPE_LLFILECALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"

class LLOpenFile;
class StripeGroup;

struct LLFileCalls
{
  // A new object, opened (inode 0 of a snapshot at *inodeDAP; the fileset
  // metadata file through the snapshot's inode file containerP): *filePP
  // gets the object, also when the open fails (null without memory).
  Errno (*openLLFile)(StripeGroup *sgP, LLOpenFile *containerP, int inodeNum, int snapId, int recordSize,
                      const RepDiskAddr *inodeDAP, LLOpenFile **filePP);
  // `LLOpenFile::destroy`: frees the file's blocks, marks its inode deleted.
  Errno (*destroyLLFile)(LLOpenFile *fileP);
  // The destructor and delete.
  void (*deleteLLFile)(LLOpenFile *fileP);
  Errno (*syncLLFile)(LLOpenFile *fileP);
  // Rebuilds the indirect-block cache from the inode.
  void (*invalidateIndCache)(LLOpenFile *fileP);
  // Where snapshot snapId's inode file records inode inodeNum (238: the
  // inode has no address there).
  Errno (*checkInodeAddr)(StripeGroup *sgP, int snapId, int inodeNum, RepDiskAddr *addrP);
  // `LLOpenFile::dump` on the debug output.
  void (*dumpLLFile)(LLOpenFile *fileP);
};

extern LLFileCalls llFileCalls;
// The calls of a program without the file system layer.
void resetLLFileCalls();

// What the stripe group reads of a metadata file object and the one field
// it sets, through calls the objects' own layer sets before main
// (qx/fs/metadata/LLOpenFile.C); they are not part of the table above, so
// a test that puts its calls back keeps them.  Unset, there is no object
// to ask.
struct LLFileFacts
{
  int32_t inodeNum;
  RepDiskAddr inodeDA;  // where the file's inode record lies
  int64_t recordsPerBlock;
  int64_t nBlocks;
};
extern void (*llFileFactsHookP)(const LLOpenFile *fileP, LLFileFacts *factsP);
// The inode file's own inode moved to da (the file must be inode 0).
extern void (*llSetInode0AddrHookP)(LLOpenFile *fileP, const RepDiskAddr &da);

#endif
