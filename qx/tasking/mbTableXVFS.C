// The kernel request handlers' mailbox registrations (RegisterXVFSMailboxes),
// in their order.  Message 108 is served for real (Mailbox.C), message 109
// by the fileset layer once the file system layer has started; the others
// answer "not supported" until the file-system layer exists.
#include "qx/tasking/mbTables.h"

MailboxHandler mbFindFilesetHookP = nullptr;

namespace {

// A program without the file system layer finds no fileset.
void HandleMBFindFileset(MailboxHeader *mbP)
{
  if (MailboxHandler h = __atomic_load_n(&mbFindFilesetHookP, __ATOMIC_ACQUIRE))
    h(mbP);
  else
    mbNotSupported(mbP);
}

MB_NOT_SUPPORTED_HANDLER(HandleMBGetInodeBlock)
MB_NOT_SUPPORTED_HANDLER(HandleMBFreeInodeBlock)
MB_NOT_SUPPORTED_HANDLER(HandleMBOpenFile)
MB_NOT_SUPPORTED_HANDLER(HandleMBInodeDelete)
MB_NOT_SUPPORTED_HANDLER(HandleMBCloseFile)
MB_NOT_SUPPORTED_HANDLER(HandleMBCreateFile)
MB_NOT_SUPPORTED_HANDLER(HandleMBCreateMix)
MB_NOT_SUPPORTED_HANDLER(HandleMBNoOp)
MB_NOT_SUPPORTED_HANDLER(HandleMBLinkFile)
MB_NOT_SUPPORTED_HANDLER(HandleMBMkdir)
MB_NOT_SUPPORTED_HANDLER(HandleMBRmdir)
MB_NOT_SUPPORTED_HANDLER(HandleMBRename)
MB_NOT_SUPPORTED_HANDLER(HandleMBRemoveFile)
MB_NOT_SUPPORTED_HANDLER(HandleMBFClearFile)
MB_NOT_SUPPORTED_HANDLER(HandleMBFPreAlloc)
MB_NOT_SUPPORTED_HANDLER(HandleMBFSyncFile)
MB_NOT_SUPPORTED_HANDLER(HandleMBFTruncFile)
MB_NOT_SUPPORTED_HANDLER(HandleMBSymlink)
MB_NOT_SUPPORTED_HANDLER(HandleMBSetBuffgFile)
MB_NOT_SUPPORTED_HANDLER(HandleMBSetQXfattrFile)
MB_NOT_SUPPORTED_HANDLER(HandleMBChown)
MB_NOT_SUPPORTED_HANDLER(HandleMBSync)
MB_NOT_SUPPORTED_HANDLER(HandleMBSyncOne)
MB_NOT_SUPPORTED_HANDLER(HandleMBMount)
MB_NOT_SUPPORTED_HANDLER(HandleMBUnmount)
MB_NOT_SUPPORTED_HANDLER(HandleMBByteRange)
MB_NOT_SUPPORTED_HANDLER(HandleMBAcquireBRT)
MB_NOT_SUPPORTED_HANDLER(HandleMBReleaseBRT)
MB_NOT_SUPPORTED_HANDLER(HandleMBExpandLastBlock)
MB_NOT_SUPPORTED_HANDLER(HandleMBRemoteRetry)
MB_NOT_SUPPORTED_HANDLER(HandleMBNull)
MB_NOT_SUPPORTED_HANDLER(HandleMBPutACL)
MB_NOT_SUPPORTED_HANDLER(HandleMBupdateMtime)
MB_NOT_SUPPORTED_HANDLER(HandleMBSetXAttr)
MB_NOT_SUPPORTED_HANDLER(HandleMBIsFileMapped)
MB_NOT_SUPPORTED_HANDLER(HandleMBDaemonToDie)
MB_NOT_SUPPORTED_HANDLER(HandleMBReduceStorageUse)
MB_NOT_SUPPORTED_HANDLER(HandleMBDio)
MB_NOT_SUPPORTED_HANDLER(HandleMBTossBuffers)
MB_NOT_SUPPORTED_HANDLER(HandleMBGetSnapDirMinSnapId)
MB_NOT_SUPPORTED_HANDLER(HandleMBCopyDataOnWrite)
MB_NOT_SUPPORTED_HANDLER(HandleMBIReadX)
MB_NOT_SUPPORTED_HANDLER(HandleMBRetrieveDiskAddr)
MB_NOT_SUPPORTED_HANDLER(HandleMBRemapCredentials)
MB_NOT_SUPPORTED_HANDLER(HandleMBRemapStatIDPair)
MB_NOT_SUPPORTED_HANDLER(HandleMBQuotactl)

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
