// The module's per-file requests: truncate 6 and clear 4 under the file's
// xw lock on its metanode, and those that forward to one operation (fsync
// 5, preallocate 43, set buffering 13, toss buffers 36, byte-range token 38 and 86, expand
// the last block 41, a block's disk address 121, the snapshot copy of the
// blocks a write changes 103) and the operations
// without a home of their own.
#ifndef QX_FS_FILEHANDLERS_H
#define QX_FS_FILEHANDLERS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tm/Conflict.h"

class FSOperation;
class OpenFile;
class OpenInstance;

// Answers in place of the file lock of a truncate or clear and of its
// metanode (null: those; the tests play a file whose run keeps its lock
// elsewhere): the lock answers lock's error first when it gives one;
// forward answers in place of the metanode such a change is sent to.
struct SizeChangeAnswers
{
  Errno (*lock)(OpenFile *ofP);
  Errno (*forward)(NodeAddr dest);
};
extern SizeChangeAnswers sizeChangeAnswers;

// The operation's file lock in xw with the lock flags, with this node the
// file's metanode.  A node that cannot take that role cannot change the
// file here: 235, the lock given back.
[[nodiscard]] Errno lockAsMetanode(FSOperation &op, OpenFile *ofP, int lockFlags);

// The application's buffer target of the instance (-1: the shared
// division); 22 below -1, the file system's use error.
[[nodiscard]] Errno PVXSetBuffg(OpenInstance *oiP, int32_t buffering);
// The file's byte-range token over at least required, within desired.
[[nodiscard]] Errno PVXAcquireBRT(OpenFile *ofP, const ByteRange &desired, const ByteRange &required, int mode);
// The token given back over the range stretched to whole granules.
[[nodiscard]] Errno PVXReleaseBRT(OpenFile *ofP, const ByteRange &range);

void HandleMBFSyncFile(MailboxHeader *mbP);
void HandleMBSetBuffgFile(MailboxHeader *mbP);
void HandleMBTossBuffers(MailboxHeader *mbP);
void HandleMBAcquireBRT(MailboxHeader *mbP);
void HandleMBReleaseBRT(MailboxHeader *mbP);
void HandleMBExpandLastBlock(MailboxHeader *mbP);
void HandleMBRetrieveDiskAddr(MailboxHeader *mbP);
void HandleMBCopyDataOnWrite(MailboxHeader *mbP);
void HandleMBFTruncFile(MailboxHeader *mbP);
void HandleMBFClearFile(MailboxHeader *mbP);
void HandleMBFPreAlloc(MailboxHeader *mbP);
// Put ACL (39): the list of at least its 32-byte header, whose first
// word is the request's length, stored for the file the module holds
// locked; 22 for a list that leaves the segment or is longer than 1 MiB.
void HandleMBPutACL(MailboxHeader *mbP);
void HandleMBSetXAttr(MailboxHeader *mbP);
// Direct I/O (40) of a cached file at an offset not below 0: the bytes
// moved and the answer of the direct transfer.
void HandleMBDio(MailboxHeader *mbP);
// Is file mapped (96): mapped 1 when another node maps the file, and
// while the answer is an error.
void HandleMBIsFileMapped(MailboxHeader *mbP);
// Byte range (44, and 124 without the reply): the file's byte-range token
// in the mode's low byte over the record's range, with its option word
// and acquire data; the granted range and the mode the token reached.
// While the daemon does not serve requests only the second result word
// is written (52).
void HandleMBByteRange(MailboxHeader *mbP);

// Puts the handlers above behind the module's requests.
void registerFileHandlers();

#endif
