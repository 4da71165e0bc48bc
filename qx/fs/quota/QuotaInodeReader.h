// How the offline quota check reads inode images: through the file system
// check's inode cache, which lives in a layer above the file system core
// and is put in here by the daemon program (qx/brixd/QuotaCheckInodes.C).
// A program without it answers the offline check "not supported".
#ifndef QX_FS_QUOTA_QUOTAINODEREADER_H
#define QX_FS_QUOTA_QUOTAINODEREADER_H

#include "qx/classes/basic/Errno.h"

class Inode;
class LLOpenFile;
class StripeGroup;

struct QuotaInodeReader
{
  // A read-only reader over the inode file `fileP`; null with *errP (12
  // without memory).
  void *(*open)(StripeGroup *sgP, LLOpenFile *fileP, Errno *errP);
  // The image of inode `ino` of the active file system, valid until the
  // next call; null with *errP on a read error, or with *errP set for an
  // image that failed its check.  A bad replica passed over is no error.
  const Inode *(*get)(void *readerP, int ino, Errno *errP);
  void (*close)(void *readerP);
};
extern QuotaInodeReader quotaInodeReader;

#endif
