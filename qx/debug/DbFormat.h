// Texts the debugger's displays share: a file mode as the ten characters
// of a long listing, a replicated disk address, and an array of disk
// addresses from an inode or an indirect block.
#ifndef QX_DEBUG_DBFORMAT_H
#define QX_DEBUG_DBFORMAT_H

#include "qx/disk/fsDiskAddr.h"

// Bytes printRepDA may need: two replicas with both flag letters, a
// 9-digit disk number and a 20-digit sector each, and the NUL.
const int RepDATextLen = 77;
const int ModeTextLen = 11;

// The mode (host order) as "-rwxr-xr-x"; buf holds at least ModeTextLen.
char *pmode(unsigned mode, char *buf);
// "Broken", "Ditto", "Ok N=n" with each replica, or "Null"; buf holds at
// least RepDATextLen bytes.
char *printRepDA(RepDiskAddr rda, char *buf);
// Whether the address is a null, ditto or broken marker rather than a
// place on disk.
bool isDbMarkerAddr(const DiskAddr96 &da);
// One replica of a block's line on the terminal fd: " (null)", " (ditto)",
// " (broken)", or the flag letters, disk number and sector.
void printSlotAddr(int fd, const DiskAddr96 &da);
// The disk number an address shows: -1 for an all-ones word, else the
// word without its flag bits.
int shownDiskNum(const DiskAddr96 &da);
// Entries 0 .. count - 1 of the container on the terminal fd, runs of
// equal addresses shortened; four to a line in terse mode.
void DumpDiskAddrs(int fd, DiskAddrContainer dac, int count, int terse);

#endif
