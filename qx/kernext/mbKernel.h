// The kernel's half of the mailboxes: taking a free record of a class,
// sending it to the daemon's workers, waiting for the reply, freeing it.
#ifndef QX_KERNEXT_MBKERNEL_H
#define QX_KERNEXT_MBKERNEL_H

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/tasking/MailboxState.h"

class KernelOperation;

class Mailbox : public MailboxHeader
{
 public:
  static void initModule();
  static void termModule();
  // Queues a record the daemon answers without a reply (it frees it).
  [[nodiscard]] static Errno sendToDaemon(MailboxHeader *mbP);

  // The wait events of the daemon's I/O records (classes 0 and 2) and how
  // many the daemon asked for.
  static cxiWaitEvent_t *eventWordArrayP;
  static uint32_t eventWordCount;
};

class KernelMailbox : public Mailbox
{
 public:
  [[nodiscard]] static Errno getFree(KernelOperation *opP, int typeNeeded, bool waitAllowed,
                       KernelMailbox **mbPP, uint32_t msgType);
  [[nodiscard]] Errno sendToDaemonWithReply();
  void kFree();

  // Parameters and reply, from byte 44 of the record.
  char *parms() { return reinterpret_cast<char *>(this) + MB_PARMS_OFFSET; }
};

// The mailbox state in the segment, or null before the daemon made it.
MailboxState *mailboxState();

#endif
