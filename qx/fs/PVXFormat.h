// The low-level format of a new file system: the block and inode
// allocation maps laid out, the inode file and every reserved file at its
// fixed inode number, the recovery logs across the failure groups, the
// descriptor marked, and the new file system opened here with its maps
// cleared.  Output goes to the create command's connection (catalogue set
// 8).
#ifndef QX_FS_PVXFORMAT_H
#define QX_FS_PVXFORMAT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MultiThreadWork.h"

class Buffer;
class FileSystem;
class LLAllocMap;
class LLOpenFile;
class StripeGroup;
class StripeGroupDesc;

// The catalogue set of the format's messages.
const int FormatMsgSet = 8;
// Inodes of the additional reserved range a new file system gets.
const int32_t FormatAddReservedInodes = 4000;

// Formats the stripe group whose descriptor and disks are prepared; on
// success the file system stays open here (OpenNoLog).
[[nodiscard]] Errno PVXFormat(StripeGroup *sgP, int outFd);
[[nodiscard]] Errno CreateReservedFiles(StripeGroup *sgP, StripeGroupDesc *descP, int nInodeBlocks,
                                        LLAllocMap *allocP, int nLogs, int outFd);
[[nodiscard]] Errno PVXBuildAllocMaps(FileSystem *fsP, StripeGroup *sgP, LLAllocMap *allocP, int outFd);
// "Disks up to size ... can be added to storage pool ..." for poolId.
void PrintMaxDiskSize(int outFd, StripeGroup *sgP, int poolId, int64_t bytes);
// The size text PrintMaxDiskSize prints ("500 GB", "9.5 GB"), at most
// bufLen bytes with the NUL.
void formatMaxDiskSize(const StripeGroupDesc &desc, int64_t bytes, char *bufP, int bufLen);

// What to change after a format failed for lack of space.
void eprtInodeFileFail(int outFd, Errno err);
void eprtAllocMapFail(int outFd, Errno err);
// kind 3: the root directory, 4: the ACL data file.
void eprtSpecialFileFail(int kind, int outFd, Errno err);
void eprtLogFileFail(int outFd, Errno err);

// The number of logs a new file system gets.
int formatLogCount(const StripeGroupDesc &desc);
// The extended-attribute file's block size in subblocks: the smallest of
// 1, 2, ..., 128 whose bytes exceed 16383; 22 when none does.
[[nodiscard]] Errno xattrFileBlockSubblocks(int subblockSize, int *subblocksP);
// The first inode number left to users (inodes below it are reserved).
int32_t formatFirstUserInode(const StripeGroupDesc &desc);

// Writes the free-inode template as block `step` of the inode file.
class InodeFormatWork : public MultiThreadWork
{
 public:
  InodeFormatWork(StripeGroup *sgP, int outFd, LLOpenFile *fileP, Buffer *templateP)
    : MultiThreadWork(sgP, outFd), inodeFileP(fileP), templateBufP(templateP)
  {
  }
  LLOpenFile *inodeFileP;
  Buffer *templateBufP;

 protected:
  [[nodiscard]] Errno doOneStep(int step) override;
};

#endif
