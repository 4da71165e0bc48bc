// A file's write-back (FileMetadata::flushFile): the pass over its data
// buffers, indirect blocks and inode, and the record of the module's
// write-back of the file's memory-mapped pages.
#ifndef QX_FS_FILEFLUSH_H
#define QX_FS_FILEFLUSH_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tm/Conflict.h"

class FileMetadata;
class LogFile;
class OpenFile;

// No metanode could serve a request for the file.
const Errno E_NO_MNODE = 235;

// The argument of the module's write-back of a file's mapped pages
// (kxMmapFlush), twelve words in the daemon's byte order: the stripe
// group's unique id (0, 1), the inode number (2), the generation as the
// inode stores it (3), the snapshot id (4), the fileset id (5), the
// module's mapping handle (6), the range's start (7, 8) and end (9, 10),
// each low word first, and 0 (11).
const int MmapFlushRecordWords = 12;
void buildMmapFlushRecord(const OpenFile *fP, const ByteRange &range, uint32_t wordsP[MmapFlushRecordWords]);

// One flush of a file by the holder of its flush flag.  The passes repeat
// only when the metanode role moved to this node meanwhile, or when the
// metanode answered 235 and this node took the role or learned the new
// metanode; what was flushed (data, indirect blocks, inode) is kept
// across the passes.
class FlushPass
{
 public:
  FlushPass(FileMetadata *fmP, int options, const ByteRange &range, int *writtenCountP, int *skippedCountP,
            ByteRange *writtenRangeP);
  [[nodiscard]] Errno run();

 private:
  enum Step
  {
    stepDone,     // the pass ended: result says how
    stepRestart,  // again from the start of the pass
    stepBecome,   // take the metanode role, then again
  };
  Step onePass(LogFile *logP);
  Step inodeStep(bool wasMn);
  Step finish(Errno err)
  {
    result = err;
    return stepDone;
  }
  void fragmentStep();
  bool isMn(int mask) const;

  FileMetadata *fmP;
  OpenFile *fP;
  int options;
  const ByteRange &range;
  int *writtenCountP;
  int *skippedCountP;
  ByteRange *writtenRangeP;
  Errno result = E_OK;
  bool dataFlushed = false;
  bool indirectFlushed = false;
  bool inodeWritten = false;
  int64_t oldFileSize = 0;
  int64_t oldLastDataBlock = 0;
};

#endif
