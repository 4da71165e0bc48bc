// The debugger's commands below the level of files: the descriptor, one
// sector shown or edited, stretches of sectors compared or copied, and
// the raw read of a data block.  Each takes a page-pool buffer of its own
// and gives it back before it returns; it writes only what its command
// names, and only what it read successfully.
#ifndef QX_DEBUG_DBSECTOR_H
#define QX_DEBUG_DBSECTOR_H

#include <stdint.h>

#include "qx/disk/fsDiskAddr.h"

class Buffer;
class StripeGroup;

// Page-pool buffer types of the debugger's buffers.
const uint32_t DbBufTemp = 3;
const uint32_t DbBufData = 6;
const uint32_t DbBufInode = 8;
const uint32_t DbBufMetadata = 2;
const uint32_t DbBufIndBlock = 7;

// Display widths of the sector display: byte view only (1), with the 16-
// (2), 32- (4) or 64-bit (8) words, or all of them (15).
const int DbWidthAll = 15;

// A buffer of `bytes` from the page pool with no owner; null when the
// pool has none.
Buffer *newDbBuffer(int bytes, uint32_t type);
// The check of the debugger's replicated reads: it shows what the disk
// holds, damaged or not, so every block is taken as it is.
Errno dbAcceptAll(char *dataP, void *argP);
// The descriptor's sector size (512 when the field holds -1).
int dbSectorSize(const StripeGroup *sgP);
// Whether a write of nSectors at da may go to disk: the address names a
// disk of the descriptor that is open on this node, and the stretch lies
// on it.  Prints why not.
bool dbWritable(int fd, StripeGroup *sgP, const DiskAddr96 &da, int nSectors);
// An address moved on by n sectors.
DiskAddr96 dbAdvance(const DiskAddr96 &da, int64_t n);

// The output routine handed to the memory dump: the text printed on the
// terminal *(int *)context.
int dumpCprintf(void *context, const char *text);

void DoDesc(int fd, StripeGroup *sgP);
void DoSector(int fd, DiskAddr96 da, StripeGroup *sgP, int width);
void DoEdit(int fd, DiskAddr96 da, StripeGroup *sgP);
void DoCopy(int fd, DiskAddr96 from, DiskAddr96 to, int count, StripeGroup *sgP);
void DoCompare(int fd, DiskAddr96 a, DiskAddr96 b, int count, StripeGroup *sgP);
void DoBlock(int fd, DiskAddr96 da, int nSubblocks, StripeGroup *sgP);

#endif
