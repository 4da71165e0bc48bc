// Records of a low-level file read in one transfer by a thread that holds
// the locks of the files they describe: while the run is set, that
// thread's reads of those records are served from it (each record checked
// as its own read would check it) instead of a transfer each.
#ifndef QX_FS_METADATA_PREREADRECORDS_H
#define QX_FS_METADATA_PREREADRECORDS_H

#include "qx/classes/basic/Errno.h"

class Buffer;
class LLOpenFile;

class PrereadRecords
{
 public:
  // Reads records firstRecord .. firstRecord + nRecords - 1 of fileP (all
  // in one block of it) in one transfer and, when that worked, makes them
  // the calling thread's run until the object goes.
  PrereadRecords(LLOpenFile *fileP, int firstRecord, int nRecords);
  ~PrereadRecords();
  PrereadRecords(const PrereadRecords &) = delete;
  PrereadRecords &operator=(const PrereadRecords &) = delete;

  // The result of the transfer (E_NOMEM when no buffer could be had).
  Errno result() const { return readErr; }

  // Whether the calling thread's run holds record recordNum of fileP and
  // the validator (when given) accepts it; then its first nBytes are
  // copied to bufP at offset.  A refused record is left to a read of its
  // own, which can take another replica.
  static bool serve(const LLOpenFile *fileP, int recordNum, Buffer *bufP, int offset, int nBytes,
                    Errno (*validator)(const char *, void *), void *argP);

 private:
  LLOpenFile *fileP;
  int firstRecord;
  int nRecords;
  Buffer *bufP = nullptr;
  Errno readErr = E_OK;
  PrereadRecords *savedP = nullptr;
};

#endif
