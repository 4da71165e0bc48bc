// The disk descriptor work of the disk commands: every disk of a parsed
// disk list gets its 48-byte disk descriptor in sector 1 (and, when a copy
// is given, the file system descriptor in its descriptor area), one disk
// per step on up to 16 threads (WriteDiskDescWork); and every disk of a
// stripe group stops looking like a member disk: its descriptor sectors
// are overwritten with a marker sector (PVXInvalidate).
#ifndef QX_FS_DISKDESCWORK_H
#define QX_FS_DISKDESCWORK_H

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MultiThreadWork.h"

class Buffer;
class ParsedDiskDescEntryList;
class StripeGroup;

// The thread names the works run under.
const ThreadName WriteDiskDescWorkerThread = 248;  // "Write disk desc worker" (adding disks)
const ThreadName InvalidateWorkerThread = 257;     // "Disk invalidate worker"
const ThreadName DiskDescWorkerThread = 258;       // "Disk descriptor worker" (creating)
const int DiskDescWorkThreads = 16;
// The text at the start of an invalidated disk's descriptor sectors,
// followed by the time in ctime form.
const char InvalidatedMarkerText[] = "Disk invalidated by Kova ";

class WriteDiskDescWork : public MultiThreadWork
{
 public:
  WriteDiskDescWork(StripeGroup *sg, int sock)
    : MultiThreadWork(sg, -1), printMutex(MultiThreadWorkMutexName), sgP(sg), cmdSock(sock)
  {
  }
  // The list and the copy are borrowed; copyP may be null.
  [[nodiscard]] Errno init(ParsedDiskDescEntryList *listP, Buffer *copyP, int copyLen);

 protected:
  [[nodiscard]] Errno doOneStep(int step) override;

 private:
  // The step's error lines never interleave.
  ThMutex printMutex;
  StripeGroup *sgP;
  ParsedDiskDescEntryList *listP = nullptr;
  Buffer *descCopyP = nullptr;
  int32_t descCopyLen = 0;
  int cmdSock;
};

// The file system descriptor encoded once for the disks that join it: a new
// page-pool buffer (type "sgDesc", a whole number of sectors; the caller
// frees it) and the encoded length.  The size is taken again under the
// descriptor mutex once the buffer is had, and a descriptor that grew
// meanwhile gets a larger buffer, never a cut copy.  Nothing is handed over
// on an error (12 without a buffer, or the encoder's).
[[nodiscard]] Errno makeSGDescCopy(StripeGroup *sgP, Buffer **bufPP, int *lenP);
// Where makeSGDescCopy takes its buffers; tests replace it.
extern Buffer *(*sgDescCopyBufferP)(int bytes);

// Overwrites the descriptor sectors of every disk of the stripe group with
// the marker: 0; 12 without a buffer; a disk's error unless ignoreErrors.
[[nodiscard]] Errno PVXInvalidate(StripeGroup *sgP, int sock, unsigned ignoreErrors);
// Fills a marker sector of `len` bytes.
void fillInvalidMarker(char *p, int len);

#endif
