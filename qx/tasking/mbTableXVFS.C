// The kernel request handlers' mailbox registrations (RegisterXVFSMailboxes),
// in their order, and the frame every handler follows (xvfsFrame.h).
// Message 108 is served by the mailboxes themselves (Mailbox.C); the
// handlers of this library are the daemon's own services (null, no-op,
// storage reduction, the kernel's request to stop the daemon); those whose
// operations live in the file system layer run once that layer has set
// them (setXVFSHandler), messages 109 and 126 likewise through their own
// hooks.  Before then (a program without that layer, or a daemon not yet
// started) they answer "not supported"; in a running daemon every one is
// set (xvfsTableServes says which are now).
#include <string.h>

#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/mbTables.h"
#include "qx/tasking/mbServed.h"
#include "qx/tasking/xvfsFrame.h"

MailboxHandler mbFindFilesetHookP = nullptr;
MailboxHandler mbQuotactlHookP = nullptr;

namespace {

MailboxHandler upperHandlers[N_MAILBOX_MSG_TYPES];

void callUpper(uint32_t msgType, MailboxHeader *mbP)
{
  if (MailboxHandler h = xvfsHandler(msgType))
    h(mbP);
  else
    mbNotSupported(mbP);
}

}  // namespace

bool xvfsDaemonActive()
{
  SharedSeg *segP = shSeg();
  return segP != nullptr && __atomic_load_n(&segP->daemonActive, __ATOMIC_ACQUIRE) != 0;
}

uint32_t quotaFlagsOfCred(const ext_cred_t *credP)
{
  return (credP->uid == 0 ? 0x1u : 0u) | (credP->gid == 0 ? 0x2u : 0u);
}

void setQuotaFlags(uint32_t flags)
{
  Thread::currentThP()->setThGbl(MBW_QUOTA_FLAGS, flags);
}

uint32_t currentQuotaFlags()
{
  return static_cast<uint32_t>(Thread::currentThP()->getThGbl(MBW_QUOTA_FLAGS));
}

bool mbNameTerminated(const char *name, int fieldBytes)
{
  return memchr(name, '\0', static_cast<size_t>(fieldBytes)) != nullptr;
}

Errno xvfsReplyEarly(MailboxHeader *mbP)
{
  Errno err = Mailbox::sendMsgReply(static_cast<Mailbox *>(mbP));
  if (err == E_OK)
  {
    Thread *thP = Thread::currentThP();
    thP->setThGbl(MBW_REPLY_SENT, thP->getThGbl(MBW_REPLY_SENT) | MB_REPLY_SENT);
  }
  return err;
}

bool xvfsReplySent()
{
  return (Thread::currentThP()->getThGbl(MBW_REPLY_SENT) & MB_REPLY_SENT) != 0;
}

void setXVFSHandler(uint32_t msgType, MailboxHandler h)
{
  LOGASSERT(msgType < N_MAILBOX_MSG_TYPES);
  __atomic_store_n(&upperHandlers[msgType], h, __ATOMIC_RELEASE);
}

MailboxHandler xvfsHandler(uint32_t msgType)
{
  return msgType < N_MAILBOX_MSG_TYPES ? __atomic_load_n(&upperHandlers[msgType], __ATOMIC_ACQUIRE) : nullptr;
}

void HandleMBNull(MailboxHeader *mbP)
{
  mbRecord<MBNullParms>(mbP)->result = E_OK;
}

void HandleMBNoOp(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBNoOpParms>(mbP);
  (void)p->sgP.get();  // checked like every pointer; not used
  p->result = xvfsDaemonActive() ? E_OK : E_XVFS_STALE;
}

void HandleMBReduceStorageUse(MailboxHeader *mbP)
{
  mbRecord<MBReduceStorageUseParms>(mbP)->result = E_OK;
}

namespace {
// A text field of the record as a terminated string, cut inside its field.
void fieldText(char *out, const char *field)
{
  size_t n = strnlen(field, DAEMON_TO_DIE_TEXT - 1);
  memcpy(out, field, n);
  out[n] = '\0';
}
}  // namespace

void HandleMBDaemonToDie(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBDaemonToDieParms>(mbP);
  static char file[DAEMON_TO_DIE_TEXT], data[DAEMON_TO_DIE_TEXT], expr[DAEMON_TO_DIE_TEXT];
  fieldText(file, p->file);
  fieldText(data, p->data);
  fieldText(expr, p->expression);
  const char *detail = logAssertData("threadId %d Failure at line %d in file %s rc %d reason %d data %s\n(%s)\n",
                                     p->threadId, p->line, file, p->retCode, p->reasonCode, data, expr);
  logAssertFailed(2, __FILE__, __LINE__, p->retCode, p->reasonCode, 0, detail, "!\"kernel requested to die\"");
}

namespace {

// A program without the file system layer finds no fileset.
void HandleMBFindFileset(MailboxHeader *mbP)
{
  if (MailboxHandler h = __atomic_load_n(&mbFindFilesetHookP, __ATOMIC_ACQUIRE))
    h(mbP);
  else
    mbNotSupported(mbP);
}

#define MB_UPPER_HANDLER(name, code) \
  void name(MailboxHeader *mbP) { callUpper(code, mbP); }

MB_UPPER_HANDLER(HandleMBCloseFile, 2)
MB_UPPER_HANDLER(HandleMBMount, 14)
MB_UPPER_HANDLER(HandleMBUnmount, 22)
MB_UPPER_HANDLER(HandleMBSync, 23)
MB_UPPER_HANDLER(HandleMBSyncOne, 102)
MB_UPPER_HANDLER(HandleMBupdateMtime, 42)
MB_UPPER_HANDLER(HandleMBGetInodeBlock, 8)
MB_UPPER_HANDLER(HandleMBFreeInodeBlock, 9)

// Handlers above this library that keep the frame's first steps here, so
// that a program without the file system layer answers 52 as well.
#define MB_UPPER_FRAME_HANDLER(name, Rec, code) \
  void name(MailboxHeader *mbP)                 \
  {                                             \
    auto *p = mbRecord<Rec>(mbP);               \
    (void)p->sgP.get();                         \
    if (!xvfsDaemonActive())                    \
      p->result = E_XVFS_STALE;                 \
    else                                        \
      callUpper(code, mbP);                     \
  }

// Handlers above this library whose records carry no stripe group first:
// the daemon-active check here, every other check theirs.
#define MB_UPPER_RESULT_HANDLER(name, Rec, code) \
  void name(MailboxHeader *mbP)                  \
  {                                              \
    if (!xvfsDaemonActive())                     \
      mbRecord<Rec>(mbP)->result = E_XVFS_STALE; \
    else                                         \
      callUpper(code, mbP);                      \
  }

MB_UPPER_FRAME_HANDLER(HandleMBOpenFile, MBOpenFileParms, 1)
MB_UPPER_FRAME_HANDLER(HandleMBInodeDelete, MBInodeDeleteParms, 104)  // 105 too, without reply
MB_UPPER_FRAME_HANDLER(HandleMBCreateFile, MBCreateFileParms, 3)
MB_UPPER_FRAME_HANDLER(HandleMBCreateMix, MBCreateMixParms, 11)
MB_UPPER_FRAME_HANDLER(HandleMBLinkFile, MBLinkFileParms, 29)
MB_UPPER_FRAME_HANDLER(HandleMBMkdir, MBMkdirParms, 30)
MB_UPPER_FRAME_HANDLER(HandleMBRmdir, MBRmdirParms, 31)
MB_UPPER_FRAME_HANDLER(HandleMBRename, MBRenameParms, 32)
MB_UPPER_FRAME_HANDLER(HandleMBRemoveFile, MBRemoveFileParms, 33)
MB_UPPER_RESULT_HANDLER(HandleMBFClearFile, MBFClearFileParms, 4)
MB_UPPER_RESULT_HANDLER(HandleMBFPreAlloc, MBFPreAllocParms, 43)
MB_UPPER_RESULT_HANDLER(HandleMBFSyncFile, MBFSyncFileParms, 5)
MB_UPPER_RESULT_HANDLER(HandleMBFTruncFile, MBFTruncFileParms, 6)
MB_UPPER_FRAME_HANDLER(HandleMBSymlink, MBSymlinkParms, 34)
MB_UPPER_RESULT_HANDLER(HandleMBSetBuffgFile, MBSetBuffgFileParms, 13)
MB_UPPER_RESULT_HANDLER(HandleMBSetQXfattrFile, MBSetQXfattrFileParms, 17)
MB_UPPER_RESULT_HANDLER(HandleMBChown, MBChownParms, 45)
// 44 and 124 (the same without the reply) have one handler above; while
// the daemon does not serve requests the second result word answers 52.
void HandleMBByteRange(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBByteRangeParms>(mbP);
  (void)p->ofP.get();
  if (!xvfsDaemonActive())
    p->result2 = E_XVFS_STALE;
  else
    callUpper(44, mbP);
}
MB_UPPER_RESULT_HANDLER(HandleMBAcquireBRT, MBAcquireBRTParms, 38)
MB_UPPER_RESULT_HANDLER(HandleMBReleaseBRT, MBReleaseBRTParms, 86)
MB_UPPER_RESULT_HANDLER(HandleMBExpandLastBlock, MBExpandLastBlockParms, 41)
MB_UPPER_FRAME_HANDLER(HandleMBRemoteRetry, MBRemoteRetryParms, 37)
MB_UPPER_FRAME_HANDLER(HandleMBPutACL, MBPutACLParms, 39)
MB_UPPER_FRAME_HANDLER(HandleMBSetXAttr, MBSetXAttrParms, 52)
MB_UPPER_RESULT_HANDLER(HandleMBIsFileMapped, MBIsFileMappedParms, 96)
MB_UPPER_RESULT_HANDLER(HandleMBDio, MBDioParms, 40)
MB_UPPER_RESULT_HANDLER(HandleMBTossBuffers, MBTossBuffersParms, 36)
MB_UPPER_RESULT_HANDLER(HandleMBGetSnapDirMinSnapId, MBGetSnapDirMinSnapIdParms, 107)
MB_UPPER_RESULT_HANDLER(HandleMBCopyDataOnWrite, MBCopyDataOnWriteParms, 103)
MB_UPPER_RESULT_HANDLER(HandleMBIReadX, MBIReadXParms, 110)
MB_UPPER_RESULT_HANDLER(HandleMBRetrieveDiskAddr, MBRetrieveDiskAddrParms, 121)
// The remapping records answer in `reply`.
void HandleMBRemapCredentials(MailboxHeader *mbP)
{
  if (!xvfsDaemonActive())
    mbRecord<MBRemapCredParms>(mbP)->reply = E_XVFS_STALE;
  else
    callUpper(MB_REMAP_CREDENTIALS, mbP);
}
void HandleMBRemapStatIDPair(MailboxHeader *mbP)
{
  if (!xvfsDaemonActive())
    mbRecord<MBRemapStatIDsParms>(mbP)->reply = E_XVFS_STALE;
  else
    callUpper(MB_REMAP_STAT_IDS, mbP);
}
// Quota control lives with the quota manager above this library.
void HandleMBQuotactl(MailboxHeader *mbP)
{
  if (MailboxHandler h = __atomic_load_n(&mbQuotactlHookP, __ATOMIC_ACQUIRE))
    h(mbP);
  else
    mbNotSupported(mbP);
}

const MailboxRegistration XVFSMailboxes[] = {
  {8, MBKernelWorker, HandleMBGetInodeBlock, 80, TN("GetInodeBlockThread"), sendReply},
  {9, MBKernelWorker, HandleMBFreeInodeBlock, 56, TN("FreeInodeBlockThread"), sendReply},
  {1, MBKernelWorker, HandleMBOpenFile, 228, TN("Open handler"), sendReply},
  {104, MBKernelWorker, HandleMBInodeDelete, 212, TN("InodeDeleteThread"), sendReply},
  {105, MBKernelWorker, HandleMBInodeDelete, 212, TN("InodeDeleteThread"), freeMailbox},
  {2, MBKernelWorker, HandleMBCloseFile, 56, TN("Close handler"), sendReply},
  {3, MBKernelWorker, HandleMBCreateFile, 520, TN("Create handler"), sendReply},
  {11, MBKernelWorker, HandleMBCreateMix, 328, TN("Create Mix handler"), sendReply},
  {12, MBKernelWorker, HandleMBNoOp, 68, TN("Test thread"), sendReply},
  {29, MBKernelWorker, HandleMBLinkFile, 496, TN("Link handler"), sendReply},
  {30, MBKernelWorker, HandleMBMkdir, 504, TN("Mkdir handler"), sendReply},
  {31, MBKernelWorker, HandleMBRmdir, 484, TN("Rmdir handler"), sendReply},
  {32, MBKernelWorker, HandleMBRename, 776, TN("Rename handler"), sendReply},
  {33, MBKernelWorker, HandleMBRemoveFile, 492, TN("Remove handler"), sendReply},
  {4, MBKernelWorker, HandleMBFClearFile, 76, TN("Fclear handler"), sendReply},
  {43, MBKernelWorker, HandleMBFPreAlloc, 76, TN("FpreAlloc handler"), sendReply},
  {5, MBKernelWorker, HandleMBFSyncFile, 80, TN("Fsync handler"), sendReply},
  {6, MBKernelWorker, HandleMBFTruncFile, 80, TN("Ftrunc handler"), sendReply},
  {34, MBKernelWorker, HandleMBSymlink, 756, TN("Symlink handler"), sendReply},
  {13, MBKernelWorker, HandleMBSetBuffgFile, 56, TN("Set buffering handler"), sendReply},
  {17, MBKernelWorker, HandleMBSetQXfattrFile, 496, TN("Set replication handler"), sendReply},
  {45, MBKernelWorker, HandleMBChown, 216, TN("chown handler"), sendReply},
  {23, MBKernelSync, HandleMBSync, 52, TN("Sync handler"), freeMailbox},
  {102, MBKernelWorker, HandleMBSyncOne, 84, TN("Sync handler"), sendReply},
  {14, MBKernelWorker, HandleMBMount, 68, TN("Mount handler"), sendReply},
  {22, MBKernelWorker, HandleMBUnmount, 56, TN("Unmount handler"), sendReply},
  {44, MBKernelWorker, HandleMBByteRange, 112, TN("Byte range lock handler"), sendReply},
  {124, MBKernelWorker, HandleMBByteRange, 112, TN("Byte range lock handler"), freeMailbox},
  {38, MBKernelWorker, HandleMBAcquireBRT, 88, TN("BRT handler"), sendReply},
  {86, MBKernelWorker, HandleMBReleaseBRT, 68, TN("BRT handler release"), sendReply},
  {41, MBKernelWorker, HandleMBExpandLastBlock, 64, TN("Expand last block handler"), sendReply},
  {37, MBKernelWorker, HandleMBRemoteRetry, 56, TN("fcntl remote retry send"), sendReply},
  {7, MBKernelWorker, HandleMBNull, 52, TN("Null handler"), sendReply},
  {39, MBKernelWorker, HandleMBPutACL, 284, TN("Put ACL handler"), sendReply},
  {42, MBKernelWorker, HandleMBupdateMtime, 52, TN("update Mtime"), sendReply},
  {52, MBKernelWorker, HandleMBSetXAttr, 340, TN("SetXAttr handler"), sendReply},
  {96, MBKernelWorker, HandleMBIsFileMapped, 56, TN("IsFileMapped handler"), sendReply},
  {98, MBKernelDaemonToDie, HandleMBDaemonToDie, 1600, TN("Tell Daemon To Die"), sendReply},
  {99, MBKernelWorker, HandleMBReduceStorageUse, 48, TN("ReduceStorageUseHandlerThread"), sendReply},
  {40, MBKernelWorker, HandleMBDio, 84, TN("Direct I/O handler"), sendReply},
  {36, MBKernelWorker, HandleMBTossBuffers, 68, TN("Toss buffers handler"), sendReply},
  {107, MBKernelWorker, HandleMBGetSnapDirMinSnapId, 72, TN("qxlssnapshot handler"), sendReply},
  {108, MBKernelWorker, HandleMBMalloc, 56, TN("Daemon UMALLOC handler"), sendReply},
  {103, MBKernelWorker, HandleMBCopyDataOnWrite, 88, TN("Snapshot CopyOnWrite handler"), sendReply},
  {110, MBKernelWorker, HandleMBIReadX, 100, TN("Create Mix handler"), sendReply},
  {121, MBKernelWorker, HandleMBRetrieveDiskAddr, 96, TN("Retrieve DiskAddr Thread"), sendReply},
  {122, MBKernelWorker, HandleMBRemapCredentials, 208, TN("UID Remapping worker"), sendReply},
  {123, MBKernelWorker, HandleMBRemapStatIDPair, 68, TN("UID Remapping worker"), sendReply},
  {109, MBKernelWorker, HandleMBFindFileset, 84, TN("Find Fileset Worker Thread"), sendReply},
  {126, MBKernelWorker, HandleMBQuotactl, 208, TN("Quotactl Thread"), sendReply},
};
static_assert(sizeof(XVFSMailboxes) / sizeof(XVFSMailboxes[0]) == 50);

}  // namespace

void RegisterXVFSMailboxes()
{
  registerMailboxTable(XVFSMailboxes);
}

static_assert(MB_REMAP_CREDENTIALS == 122 && MB_REMAP_STAT_IDS == 123);

int xvfsTableServes(uint32_t msgType)
{
  bool listed = false;
  for (const MailboxRegistration &r : XVFSMailboxes)
    listed = listed || r.msgType == msgType;
  if (!listed)
    return -1;
  switch (msgType)
  {
    case 7:
    case 12:
    case 98:
    case 99:
    case 108:
      return 1;  // this library's own
    case 109:
      return __atomic_load_n(&mbFindFilesetHookP, __ATOMIC_ACQUIRE) != nullptr ? 1 : 0;
    case 126:
      return __atomic_load_n(&mbQuotactlHookP, __ATOMIC_ACQUIRE) != nullptr ? 1 : 0;
    case 105:
      return xvfsHandler(104) != nullptr ? 1 : 0;
    case 124:
      return xvfsHandler(44) != nullptr ? 1 : 0;
    default:
      return xvfsHandler(msgType) != nullptr ? 1 : 0;
  }
}
