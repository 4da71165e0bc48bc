// What every handler of the module's file requests does around its
// operation: the daemon-active check, the thread's quota flags, the
// record's pointers converted (a non-null pointer outside the segment and a
// null required one stop the daemon: the module is the only sender), the
// early reply, and the handlers that live above the run-time library.
#ifndef QX_TASKING_XVFSFRAME_H
#define QX_TASKING_XVFSFRAME_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/Mailbox.h"

// The stale answer of a request the daemon does not serve now.
const Errno E_XVFS_STALE = 52;

// True while the daemon serves the module's file requests (the segment's
// daemonActive word).
bool xvfsDaemonActive();

// The request's record laid over its header.
template <class T>
T *mbRecord(MailboxHeader *mbP)
{
  return reinterpret_cast<T *>(mbP);
}

// A pointer the request must carry.
template <class T>
T *mbRequired(const KPtr<T> &p)
{
  T *q = p.get();
  LOGASSERT_TEXT(q != nullptr, "p != 0");
  return q;
}

// The quota flags of a caller: 0x1 for user 0, 0x2 for group 0.
uint32_t quotaFlagsOfCred(const ext_cred_t *credP);
void setQuotaFlags(uint32_t flags);
uint32_t currentQuotaFlags();

// A name field ends with its NUL inside the field.
bool mbNameTerminated(const char *name, int fieldBytes);

// Posts the reply before the handler ends and marks it sent; nothing may
// write the record afterwards.  307 when the mailboxes are stopped.
[[nodiscard]] Errno xvfsReplyEarly(MailboxHeader *mbP);
bool xvfsReplySent();

// The handlers of requests whose operations live above this library: the
// file system layer sets them when it starts (setXVFSHandler); until then
// the request answers "not supported".
void setXVFSHandler(uint32_t msgType, MailboxHandler h);
MailboxHandler xvfsHandler(uint32_t msgType);

// Handlers of the run-time library, for the tests.
void HandleMBNull(MailboxHeader *mbP);
void HandleMBNoOp(MailboxHeader *mbP);
void HandleMBReduceStorageUse(MailboxHeader *mbP);
[[noreturn]] void HandleMBDaemonToDie(MailboxHeader *mbP);

#endif
