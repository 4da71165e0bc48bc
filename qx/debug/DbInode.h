// The debugger's inodes: the table of the inode files one run opens (the
// active file system's and one per snapshot), the inode read and write
// that every inode command and the patch command use, and the inode
// displays.  Reads and writes go straight to the inode file's records,
// without log records, tokens or the inode cache.
#ifndef QX_DEBUG_DBINODE_H
#define QX_DEBUG_DBINODE_H

#include <stdint.h>

#include "qx/disk/fsDiskAddr.h"

class Buffer;
class LLOpenFile;
class StripeGroup;
class StripeGroupDesc;

// One inode file of the table: snapshot id -1 marks a free record.
struct inode0_file_info
{
  int snapId = -1;
  LLOpenFile *fileP = nullptr;
  int owned = 0;  // the table opened the file and closes it
  RepDiskAddr inode0DA;
};

// Room for the active file system and 31 snapshots.
const int MaxInode0Files = 32;

int initInode0Files(int fd, StripeGroup *sgP, inode0_file_info *tableP);
LLOpenFile *getInode0FileP(int count, inode0_file_info *tableP, int fd, StripeGroup *sgP, int snapId);
void freeInode0Files(int count, inode0_file_info *tableP);

// 0, 2 (number out of range), 228 (no inode file for the snapshot), 238
// (a hole of the inode file) or the I/O's error.  bufP holds at least the
// inode size; *daP gets the address of the block the inode came from.
[[nodiscard]] Errno ReadInode(int fd, StripeGroup *sgP, int inodeNum, int snapId, int quiet, Buffer *bufP,
                              RepDiskAddr *daP, int count, inode0_file_info *tableP);
[[nodiscard]] Errno WriteInode(int fd, StripeGroup *sgP, int inodeNum, int snapId, Buffer *bufP, int count,
                               inode0_file_info *tableP);

// One inode by number, or (number -1) the inode in the sector at da.
void DoInode(int fd, int inodeNum, int snapId, DiskAddr96 da, StripeGroup *sgP, int terse, int count,
             inode0_file_info *tableP);
// The valid inodes from *firstP to last (-1: the last of the file
// system), in full or as summary lines; *firstP ends at the last examined.
void DoVinode(int fd, int *firstP, int snapId, StripeGroup *sgP, int terse, int last, int summary, int count,
              inode0_file_info *tableP);

void DumpInode(int fd, int inodeNum, int snapId, const StripeGroupDesc *descP, int terse, const char *imageP,
               const RepDiskAddr &da);
// Appends the summary line of the inode at *cursorP and moves it past.
void DumpInodeSummary(int inodeNum, const StripeGroupDesc *descP, const char *imageP, char **cursorP);

#endif
