// The fragment counters of one pass's scan: the data fragments (inodes
// whose last block is a fragment), the directory blocks of directories
// whose blocks are smaller than a full block, and the indirect blocks of
// the files that have them.  Made zero at each pass's start; a terminal
// can be shown them, which no step of a run does.
#ifndef QX_DEFRAG_DEFRAGSTAT_H
#define QX_DEFRAG_DEFRAGSTAT_H

#include <stdint.h>

struct defragStat
{
  int nDataFragms = 0;
  int nDirBlocks = 0;
  int nIndBlocks = 0;

  void reset() { nDataFragms = nDirBlocks = nIndBlocks = 0; }
  // One inode's share (a count that would pass the largest int stays
  // there).
  void addData() { add(&nDataFragms, 1); }
  void addDirBlocks(int64_t n) { add(&nDirBlocks, n); }
  void addIndBlocks(int64_t n) { add(&nIndBlocks, n); }
  // The three together, as large as an int holds.
  int total() const;
  // The heading and the line of counts on the terminal sock.
  void display(int sock) const;

 private:
  static void add(int *counterP, int64_t n);
};

#endif
