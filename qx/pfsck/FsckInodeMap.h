// The check's observed inode map: one bit per inode of the current range
// [start, end], set when the scan finds the inode in use.  Bits past the
// range (up to the map's inode count) are kept set, so that no inode
// outside the range ever looks missing.
#ifndef QX_PFSCK_FSCKINODEMAP_H
#define QX_PFSCK_FSCKINODEMAP_H

#include <stdint.h>

#include "qx/pfsck/FsckBitmap.h"

class StripeGroup;
struct NodeChar;

class FsckInodeMap : public FsckBitmap
{
 public:
  // A map of nInodes bits in segments of the file system's full block.
  FsckInodeMap(int nInodes, StripeGroup *sgP, Errno *errP);

  // The range [startInode, endInode] made current and clear; 22 when it
  // is empty or larger than the map.
  [[nodiscard]] Errno iInit(int startInode, int endInode);
  // 1 when the inode was marked already; the inode must be in the range.
  int setInode(int i);
  int testInode(int i) const;
  bool inRange(int64_t i) const { return startInode >= 0 && i >= startInode && i <= endInode; }

  // The words from requestInode (in the range, its bit a multiple of 32)
  // on, as many as inLength bytes hold: *lastInodeOutP the last inode
  // sent, *outLenP the bytes.
  void Export(int requestInode, int *lastInodeOutP, int inLength, int *outLenP, char *bufP) const;
  // A peer's words for firstInode to lastInode marked here: 22 (nothing
  // marked) for a range outside this map's, a length that is not whole
  // words or that runs past the range.
  [[nodiscard]] Errno import(const NodeChar *peerP, int firstInode, int lastInode, int length, const char *dataP);

  int getStartInode() const { return startInode; }
  int getEndInode() const { return endInode; }

 private:
  int nInodes;
  int startInode = -1;
  int endInode = -1;
  StripeGroup *sgP;
};

#endif
