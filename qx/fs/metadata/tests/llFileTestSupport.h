// A metadata file object as the stripe group's and the log's tests want
// one: made in the shared heap and named as if opened, with nothing read
// from disk.
#ifndef QX_FS_METADATA_TESTS_LLFILETESTSUPPORT_H
#define QX_FS_METADATA_TESTS_LLFILETESTSUPPORT_H

#include <string>
#include <vector>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/metadata/LLOpenFile.h"

// The shape of LLFileCalls::openLLFile; always 0 with an object.
Errno openRecordedLLFile(StripeGroup *sgP, LLOpenFile *containerP, int inodeNum, int snapId, int recordSize,
                         const RepDiskAddr *inode0DAP, LLOpenFile **filePP);
void deleteRecordedLLFile(LLOpenFile *fileP);

// The error log's lines, kept by captureErrLogLine when a test sets it as
// the log's writer (syslogWriteP), and how many report error code 108.
extern std::vector<std::string> errLogLines;
int captureErrLogLine(int priority, const char *line);
int errors108();

// Once per test process, what the file system layer's start does for
// metadata files on one node: the indirect-block descriptors' object type
// and class, the revoke tables, a table of 256 buckets in the segment and
// the metadata files' own start.  The first call's result every time.
Errno startMetadataFilesForTests();

// The first two test disks in failure groups 1 and 2, with the inode
// file's inode at sector inode0Sector of disks diskA and diskB; the
// descriptor's figures derived from its disks (deriveDiskFigures).
void placeInodeFileOnTwoDisks(StripeGroupDesc &g, int64_t inode0Sector, int diskA = 1, int diskB = 2);
// The failure groups and the pools' disk bitmaps that file allocators read
// from the descriptor, derived from its disks; a file system with storage
// pools first gets its pool table when it has none.
void deriveDiskFigures(StripeGroupDesc &g);

#endif
