// The I/O error report of a parallel inode traversal: the addresses of
// blocks a worker thread's repair gave up as unreadable (or, in a file-id
// search, of blocks that hold a searched address), gathered per work item
// and sent to the traversal's master, which prints them on the command's
// terminal.
//
// The records are those of the report message, PIT_ReportIOError
// (PitMsgs.h).
#ifndef QX_FS_PIT_BROKENADDRMSG_H
#define QX_FS_PIT_BROKENADDRMSG_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/pit/PitMsgs.h"

class StripeGroup;

// The report buffer of one worker thread's item.
class BrokenAddrMsg
{
 public:
  // The size the per-inode step makes: one inode record and 24 blocks.
  static const int DefaultSize = 1008;

  BrokenAddrMsg(int size, NodeAddr master, StripeGroup *sgP);
  ~BrokenAddrMsg();
  BrokenAddrMsg(const BrokenAddrMsg &) = delete;
  BrokenAddrMsg &operator=(const BrokenAddrMsg &) = delete;

  // Starts a record for the inode; a nearly full buffer is sent first.
  // 22 for a destroyed buffer, 12 without memory.
  [[nodiscard]] Errno addInode(int64_t inodeNum, int32_t snapId);
  // One block of the inode (block -1: not known); the variant with a file
  // type also records the inode's type bits.  A full buffer is sent and a
  // new record for the inode begins the next one.
  [[nodiscard]] Errno addDA(int64_t inodeNum, int32_t snapId, int64_t block, const RepDiskAddr &da);
  [[nodiscard]] Errno addDA(int64_t inodeNum, int32_t snapId, int fileType, int64_t block, const RepDiskAddr &da);
  // What the buffer holds goes to the master without waiting for a reply,
  // and the buffer starts again empty: 0 whatever the delivery, 22 when
  // there is no buffer.
  Errno sendReport();

  int getNInodes() const { return nInodes; }
  // The records as they would be sent (for tests).
  const char *data() const { return bufP; }
  int usedBytes() const { return length - room; }

#ifdef KOVA_TEST_HOOKS
  // Test builds: the report goes here instead of to the master.
  static void (*sendHookP)(const BrokenAddrMsg *msgP, const char *dataP, int len, int nInodes);
#endif

 private:
  [[nodiscard]] Errno ensureBuffer();
  void clear();

  char *bufP = nullptr;
  int length;
  int nextPos = 0;
  PitIOErrorInode *curP = nullptr;  // the record being filled
  int nInodes = 0;
  int room = 0;
  NodeAddr master;
  StripeGroup *sgP;
};

// Prints the inode records of a report (after the header, len bytes, the
// header's count; otherOrder: the sender's byte order is not this node's)
// on the command terminal sock: in a file-id search run the files that
// hold the addresses, else a line per replica of each unreadable block.
// 22 for records that do not fit the data (what came before them is
// printed), else 0.
[[nodiscard]] Errno printIOErrorReport(StripeGroup *sgP, int sock, bool fileIdRun, const char *dataP, int len,
                                       int nInodes, bool otherOrder);

#endif
