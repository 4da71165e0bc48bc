// The mailbox registrations of the subsystems that own message types, one
// table per subsystem (mbTable*.C).  Each row is one
// Mailbox::registerHandler call, made between the two mailbox phases; the
// rows fix the record size of every class, so they are complete even where
// the subsystem is not built yet.  Until it is, its handlers answer "not
// supported": they leave the record as the module filled it (the module
// presets every reply word to an error) and only trace the request; the
// worker then disposes of the record as registered.  A subsystem that lands
// replaces its stub handlers in its own table.
#ifndef QX_TASKING_MBTABLES_H
#define QX_TASKING_MBTABLES_H

#include "qx/classes/basic/idToStringTables.h"
#include "qx/tasking/Mailbox.h"

struct MailboxRegistration
{
  uint32_t msgType;
  MailboxAllocType allocType;
  MailboxHandler rtnP;
  int parmSize;  // the record's size, header included
  ThreadName threadName;
  MailboxMsgDisposition disposition;
};

// Registers the rows in order.
template <int N>
void registerMailboxTable(const MailboxRegistration (&rows)[N])
{
  for (const MailboxRegistration &r : rows)
    Mailbox::registerHandler(r.msgType, r.allocType, r.rtnP, r.parmSize, r.threadName, r.disposition);
}

// The handler of message 109 (find a fileset), which lives with the
// fileset metadata above this library: set when the file system layer
// starts; until then the message answers "not supported".
extern MailboxHandler mbFindFilesetHookP;
// The handler of message 126 (quota control), set with the quota manager's
// calls at daemon start.
extern MailboxHandler mbQuotactlHookP;

// The operations of DMAPI's requests (48 to 101), which live above this
// library: set by DMAPI's start-up; a request without one answers "not
// supported" once the daemon serves.
extern MailboxHandler dmRequestHooks[102];

// What the stub handlers do; counted per type for the tests.
void mbNotSupported(MailboxHeader *mbP);
uint32_t mbNotSupportedCount(uint32_t msgType);

#define MB_NOT_SUPPORTED_HANDLER(name) \
  void name(MailboxHeader *mbP) { mbNotSupported(mbP); }

// A thread name by its text, at compile time: a text not in the table does
// not compile.
namespace mbtables {
struct ThreadNameRow
{
  ThreadName number;
  const char *text;
};
#define MB_THREAD_ROW(n, pool, text) {n, text},
#define MB_THREAD_ROW_R(n, pool, text, alt) {n, text},
inline constexpr ThreadNameRow threadNameRows[] = {KOVA_NAMES_StdThread(MB_THREAD_ROW, MB_THREAD_ROW_R)};
#undef MB_THREAD_ROW
#undef MB_THREAD_ROW_R

constexpr bool sameText(const char *a, const char *b)
{
  for (; *a != '\0' && *a == *b; a++, b++)
  {
  }
  return *a == *b;
}
ThreadName noSuchThreadName();  // never defined: reaching it fails the compile
}  // namespace mbtables

consteval ThreadName TN(const char *text)
{
  for (const mbtables::ThreadNameRow &r : mbtables::threadNameRows)
    if (mbtables::sameText(r.text, text))
      return r.number;
  return mbtables::noSuchThreadName();
}

// The registrations, in the order of the daemon's start-up.

// Kernel request handlers: file operations, mount, sync, message 108 and the
// other requests of the file-system layer.
void RegisterXVFSMailboxes();
// DMAPI: requests 48 to 101 and the event boxes (67, 69, 72, 73 in class 7).
void RegisterXVFSdmMailboxes();
// SAN file-sharing service: 111 to 119.
void RegisterXVFSSanMailboxes();

// The disk layer's own I/O records 24 to 28, registered without handlers
// so that the classes 0 to 3 get records of their sizes (MB_IO_PARMS_SIZE
// and MB_DO_DISK_IO_PARMS_SIZE, qx/tasking/MailboxState.h).
void RegisterDiskIOMailboxes();

// The lock manager's kernel requests: 20 look-up, 35 release, 18 and 106
// fetch, 21 and 120 token acquire (their records are the lock manager's,
// qx/lockmgr/ShHash/MBHashParms.h).  The handlers live with the lock
// manager above this library, which sets them before main in every program
// that has its hash tables (SharedHashTab.C); until then the requests
// answer "not supported".
struct LockMgrMailboxCalls
{
  MailboxHandler lookup;
  MailboxHandler release;
  MailboxHandler fetch;
  MailboxHandler acquireToken;
};
// callsP lives as long as the program.
void setLockMgrMailboxCalls(const LockMgrMailboxCalls *callsP);
void RegisterLockMgrMailboxes();

// Data shipping: DataShipBuffer::registerMBHandlers, 46, 47 and 91 to 93;
// and its start-up, DataShipBuffer::classInit (the service and the
// handlers of 91 to 93, qx/fs/DataShipService.C).
struct DataShipBuffer
{
  static void registerMBHandlers();
  static void classInit();
};

// Every registration above (and the error log's, registerELogMBHandlers),
// in the order of the daemon's start-up, as it runs them between the two
// mailbox phases.
void registerStartupMailboxHandlers();

// The event box of a synchronous DMAPI event (a class-7 mailbox) and its
// `conditionalReply`, run by the worker after the box's handler: a box
// whose event was posted stays with the daemon until its answer comes
// back; any other outcome is replied to at once.  The caller holds the
// class's queue mutex (the event-box mutex).
class dmEventBox : public KernelMailbox
{
 public:
  void conditionalReply();
};

#endif
