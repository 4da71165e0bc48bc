// The lock manager's mailbox registrations (RegisterLockMgrMailboxes), in
// their order.  The rows and their record sizes are fixed here; each
// handler calls the one the lock manager set (its handlers are in
// qx/lockmgr/ShHash/MBHandlers.C), or answers "not supported" while none
// is set.
#include "qx/tasking/mbTables.h"

namespace {

const LockMgrMailboxCalls *lockMgrCallsP = nullptr;

MailboxHandler lockMgrHandler(MailboxHandler LockMgrMailboxCalls::*which)
{
  const LockMgrMailboxCalls *callsP = __atomic_load_n(&lockMgrCallsP, __ATOMIC_ACQUIRE);
  return callsP != nullptr ? callsP->*which : nullptr;
}

template <MailboxHandler LockMgrMailboxCalls::*which>
void lockMgrRequest(MailboxHeader *mbP)
{
  if (MailboxHandler h = lockMgrHandler(which))
    h(mbP);
  else
    mbNotSupported(mbP);
}

const MailboxHandler lookup = lockMgrRequest<&LockMgrMailboxCalls::lookup>;
const MailboxHandler release = lockMgrRequest<&LockMgrMailboxCalls::release>;
const MailboxHandler fetch = lockMgrRequest<&LockMgrMailboxCalls::fetch>;
const MailboxHandler acquireToken = lockMgrRequest<&LockMgrMailboxCalls::acquireToken>;

const MailboxRegistration SharedHashTabMailboxes[] = {
  {20, MBKernelWorker, lookup, 76, TN("SharedHashTab lookup handler"), sendReply},
  {35, MBKernelWorker, release, 48, TN("SharedHashTab release handler"), freeMailbox},
  {18, MBKernelWorker, fetch, 148, TN("SharedHashTab fetch handler"), sendReply},
  {106, MBKernelWorker, fetch, 148, TN("SharedHashTab fetch handler"), freeMailbox},
  {21, MBKernelWorker, acquireToken, 148, TN("SharedHashTab acq token handler"), sendReply},
  {120, MBKernelWorker, acquireToken, 148, TN("SharedHashTab acq token handler"), freeMailbox},
};

}  // namespace

void setLockMgrMailboxCalls(const LockMgrMailboxCalls *callsP)
{
  __atomic_store_n(&lockMgrCallsP, callsP, __ATOMIC_RELEASE);
}

void RegisterLockMgrMailboxes()
{
  registerMailboxTable(SharedHashTabMailboxes);
}
