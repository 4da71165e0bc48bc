// The records of the kernel module's file-operation requests (classes 4 to
// 6): one definition for the module, which fills them, and the daemon,
// which reads them and writes its answers into them.  Every record starts
// with the mailbox header (44 bytes); pointers are 4-byte kernel-form words
// (KPtr), 64-bit integers sit on 4-byte boundaries (the format packs them),
// all words are in the machine's byte order.  A name field holds a name of
// at most 255 bytes and its NUL.  The credential pointer names either the
// record's own 140-byte area (32 groups at most) or a separate copy.
// The remapping records (122, 123) are MBRemapParms.h's, the kernel's
// request to stop the daemon (98) MBELogParms.h's, the allocation test's
// (108) MailboxState.h's.
// Built into the module as well: nothing here may need the C library.
#ifndef QX_TASKING_MBXVFSPARMS_H
#define QX_TASKING_MBXVFSPARMS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/tasking/KPtr.h"
#include "qx/tasking/MBELogParms.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/MailboxState.h"

// Open flags of the kernel's open and create requests, as the module
// takes them from the host: the host's flags with the access mode as two
// bits.  Create (0x40) also sets the file's modification and change times.
enum : int
{
  KOPEN_READ = 0x1,
  KOPEN_WRITE = 0x2,
  KOPEN_CREATE = 0x40,
  KOPEN_TRUNC = 0x200,
  KOPEN_APPEND = 0x400,
  KOPEN_DIRECT = 0x4000,
};

class StripeGroup;
class OpenInstance;
class OpenFile;

// A file's id as requests carry it: inode number (-1 none), generation (-1
// unknown), snapshot id (0 the live file system), fileset id.
struct MBFileUID
{
  uint32_t inodeNum;
  uint32_t genNum;
  uint32_t snapId;
  uint32_t filesetId;
};
static_assert(sizeof(MBFileUID) == 16);

const int MB_NAME_BYTES = 256;       // a name field: 255 bytes and the NUL
const int MB_SYMLINK_AREA_BYTES = 512;
const int MB_ACL_AREA_BYTES = 216;
const int MB_XATTR_MAX = 16;

#pragma pack(push, 4)

// A byte range: end all ones means to the end of the file.
struct MBByteRange
{
  int64_t start;
  int64_t end;
};
static_assert(sizeof(MBByteRange) == 16);

struct MBOpenFileParms  // 1
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  MBFileUID fileUID;  // the daemon writes the generation
  int32_t openFlags;
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;
  KPtr<void> mmapDataP;
  uint32_t openMode;
  int32_t result;  // 208 is replied as 2
  KPtr<OpenInstance> oiP;
};

struct MBCloseFileParms  // 2
{
  MailboxHeader hdr;
  KPtr<OpenInstance> oiP;
  int32_t closeFlags;
  int32_t result;
};

struct MBCreateFileParms  // 3
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  MBFileUID dirUID;
  char name[MB_NAME_BYTES];
  uint32_t createFlags;  // 0x1 open file, 0x2 open instance, 0x4 NFS server thread
  int32_t openFlags;
  uint32_t mode;
  uint32_t umask;
  uint64_t rdev;
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;
  uint32_t kThreadId;
  int32_t result;
  MBFileUID fileUID;
  KPtr<OpenFile> ofP;
  KPtr<OpenInstance> oiP;
};

struct MBFClearFileParms  // 4; 43 has the same layout
{
  MailboxHeader hdr;
  KPtr<OpenInstance> oiP;
  int32_t openFlags;
  int64_t start;
  int64_t length;
  uint32_t quotaFlags;
  int32_t result;
};
typedef MBFClearFileParms MBFPreAllocParms;  // 43

struct MBFSyncFileParms  // 5
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  int32_t inodeNum;
  int32_t syncFlags;
  MBByteRange range;
  uint32_t quotaFlags;
  int32_t result;
  // The open the fsync is made through (0: none), which reports a loss
  // of the file's writes once.
  KPtr<OpenInstance> oiP;
  uint32_t rsvdSync;
};

struct MBFTruncFileParms  // 6
{
  MailboxHeader hdr;
  KPtr<OpenInstance> oiP;
  int32_t openFlags;
  int64_t newSize;
  uint32_t checkSize;
  uint32_t quotaFlags;
  int64_t expectedSize;
  int32_t result;
};

struct MBNullParms  // 7
{
  MailboxHeader hdr;
  uint32_t value;
  int32_t result;
};

struct MBGetInodeBlockParms  // 8
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  int32_t snapId;  // with scanId, the scan's identification
  int64_t scanId;
  int64_t position;
  KPtr<void> bufP;
  int32_t count;
  int32_t result;
};

struct MBFreeInodeBlockParms  // 9
{
  MailboxHeader hdr;
  uint32_t unused;
  KPtr<void> bufP;
  int32_t result;
};

struct MBCreateMixParms  // 11
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  MBFileUID dirUID;
  KPtr<char> nameP;  // 0: the inode only
  int32_t requestFlags;
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;
  KPtr<char> symlinkP;
  uint8_t iattr[104];  // kova_iattr
  int32_t result;
};

struct MBNoOpParms  // 12
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  MBFileUID fileId;  // the sender's file; the handler does not use it
  int32_t result;
};

struct MBSetBuffgFileParms  // 13
{
  MailboxHeader hdr;
  KPtr<OpenInstance> oiP;
  int32_t buffering;
  int32_t result;
};

struct MBMountParms  // 14
{
  MailboxHeader hdr;
  uint32_t mountId;
  uint32_t mountFlags;
  KPtr<char> nameP;
  KPtr<char> optionsP;
  int32_t mountHelperPid;  // -1: no mount helper started the mount
  int32_t result;          // 0 from the kernel
};

struct MBSetQXfattrFileParms  // 17
{
  MailboxHeader hdr;
  KPtr<OpenInstance> oiP;
  int32_t args[7];
  char argString[MB_NAME_BYTES];
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;
  uint32_t quotaFlags;
  int32_t result;
  uint32_t reasonCodes[3];
};

struct MBUnmountParms  // 22
{
  MailboxHeader hdr;
  uint32_t mountId;  // 0 is refused
  uint32_t unmountFlags;
  int32_t result;
};

struct MBSyncParms  // 23, no reply
{
  MailboxHeader hdr;
  uint32_t processRequest;  // 1: a process asked; 0: the periodic flush
  int32_t mountId;          // -1: every file system
};

struct MBLinkFileParms  // 29
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  MBFileUID dirUID;
  char name[MB_NAME_BYTES];
  MBFileUID fileUID;
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;
  uint32_t flags;
  uint32_t kThreadId;
  int32_t result;
  KPtr<OpenFile> ofP;
};

struct MBMkdirParms  // 30
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  MBFileUID dirUID;
  char name[MB_NAME_BYTES];
  uint32_t flags;
  uint32_t mode;
  uint32_t umask;
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;
  uint32_t kThreadId;
  int32_t result;
  MBFileUID fileUID;
  KPtr<OpenFile> ofP;
};

struct MBRmdirParms  // 31
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  MBFileUID dirUID;
  char name[MB_NAME_BYTES];
  MBFileUID fileUID;
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;
  int32_t result;
};

struct MBRenameParms  // 32
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  MBFileUID srcDirUID;
  char srcName[MB_NAME_BYTES];
  MBFileUID srcUID;
  MBFileUID tgtDirUID;
  char tgtName[MB_NAME_BYTES];
  MBFileUID tgtUID;
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;
  uint32_t smbLockMode;
  int32_t result;
};

struct MBRemoveFileParms  // 33
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  MBFileUID dirUID;
  char name[MB_NAME_BYTES];
  MBFileUID fileUID;
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;
  uint32_t smbLockMode;
  uint32_t removeFlags;
  int32_t result;
};

struct MBSymlinkParms  // 34
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  MBFileUID dirUID;
  uint32_t flags;
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;
  KPtr<char> targetP;  // inside `name` or a separate copy
  uint32_t kThreadId;
  int32_t result;
  MBFileUID fileUID;
  KPtr<OpenFile> ofP;
  char name[MB_SYMLINK_AREA_BYTES];
};

struct MBTossBuffersParms  // 36
{
  MailboxHeader hdr;
  KPtr<OpenFile> ofP;
  MBByteRange range;
  int32_t result;
};

struct MBAcquireBRTParms  // 38
{
  MailboxHeader hdr;
  KPtr<OpenFile> ofP;
  uint32_t mode;
  MBByteRange desired;
  MBByteRange required;
  int32_t result;
};

struct MBPutACLParms  // 39
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  uint32_t genNum;
  KPtr<OpenFile> ofP;
  uint32_t aclLen;
  KPtr<void> aclP;  // the area below when aclLen <= 216
  int32_t result;
  uint8_t aclArea[MB_ACL_AREA_BYTES];
};

struct MBDioParms  // 40
{
  MailboxHeader hdr;
  KPtr<OpenFile> ofP;
  int32_t dioOperation;
  int64_t offset;
  uint32_t length;
  uint32_t userBuf;
  uint32_t xmem;
  int32_t result;
  uint32_t transferred;
  uint32_t quotaFlags;
};

struct MBExpandLastBlockParms  // 41
{
  MailboxHeader hdr;
  KPtr<OpenInstance> oiP;
  int64_t offset;
  uint32_t quotaFlags;
  int32_t result;
};

struct MBUpdateMtimeParms  // 42
{
  MailboxHeader hdr;
  KPtr<OpenFile> ofP;
  int32_t result;
};

struct MBByteRangeParms  // 44; 124 without reply
{
  MailboxHeader hdr;
  KPtr<OpenFile> ofP;
  uint32_t mode;  // low byte
  MBByteRange range;
  uint8_t acquireData[12];
  int32_t option;
  MBByteRange granted;
  int32_t result;  // 0 from the kernel
  uint32_t byteValue;
  int32_t result2;  // 0 from the kernel; 52 when the daemon was not active
};

// 37: a record-lock request the kernel queued for another node can go on:
// the daemon sends the retry to the requester and frees its copy.  The
// sleeper word is the daemon's handle of its copy, as it gave it.
struct MBRemoteRetryParms  // 37
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  uint32_t sleeper;
  int32_t result;
};

struct MBChownParms  // 45
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  uint32_t genNum;
  KPtr<OpenFile> ofP;
  int32_t requestFlags;
  uint32_t newUid;
  uint32_t newGid;
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;
  int32_t result;
};

// One attribute of request 52: name and value in the shared segment; a
// negative value length removes the attribute.
struct qxxattrMB
{
  KPtr<const char> nameP;
  int32_t nameLen;
  KPtr<const char> valueP;
  int32_t valueLen;
};

struct MBSetXAttrParms  // 52
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  KPtr<OpenFile> ofP;
  int32_t request;  // summary flags (0x100: remove every attribute first)
  int16_t nAttrs;   // at most 16
  int16_t flags;    // force-log flag
  uint8_t ids[MB_XATTR_MAX];
  qxxattrMB values[MB_XATTR_MAX];
  int32_t option;   // DMAPI opaque-attribute flags
  int32_t result;
};

struct MBReleaseBRTParms  // 86
{
  MailboxHeader hdr;
  KPtr<OpenFile> ofP;
  MBByteRange range;
  int32_t result;
};

struct MBIsFileMappedParms  // 96
{
  MailboxHeader hdr;
  KPtr<OpenFile> ofP;
  int32_t result;
  uint32_t mapped;
};

struct MBReduceStorageUseParms  // 99
{
  MailboxHeader hdr;
  int32_t result;
};

struct MBSyncOneParms  // 102
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  uint32_t rcontrol[8];  // kova_rcontrol; word 0 its flags
  int32_t result;
};

struct MBCopyDataOnWriteParms  // 103
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  MBFileUID fileUID;
  int64_t start;
  int64_t length;
  uint32_t quotaFlags;
  int32_t result;
};

struct MBInodeDeleteParms  // 104; 105 without reply
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  MBFileUID fileUID;
  ext_cred_t credArea;
  KPtr<ext_cred_t> credP;
  int32_t result;  // 208 is replied as 2
};

struct MBGetSnapDirMinSnapIdParms  // 107
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  MBFileUID dirUID;
  int32_t minSnapId;
  int32_t result;
};

struct MBIReadXParms  // 110
{
  MailboxHeader hdr;
  KPtr<StripeGroup> sgP;
  MBFileUID fileUID;
  int32_t arg1;
  int64_t arg2;
  int64_t position;
  KPtr<void> bufP;
  int32_t bufLen;
  int32_t out;
  int32_t result;
};

struct MBRetrieveDiskAddrParms  // 121
{
  MailboxHeader hdr;
  KPtr<OpenFile> ofP;
  int64_t blockNum;
  uint32_t unused;
  int32_t result;
  uint8_t repDiskAddr[32];
};

#pragma pack(pop)

// The request names of the records whose handlers the daemon's table
// refers to by record; the remapping records keep their own names.
typedef MBRemapCredParms MBRemapCredentialsParms;
typedef MBRemapStatIDsParms MBRemapStatIDPairParms;

// Sizes and the offsets the module and the daemon rely on.
#define MB_AT(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field)
static_assert(sizeof(MBOpenFileParms) == 228);
MB_AT(MBOpenFileParms, sgP, 44);
MB_AT(MBOpenFileParms, fileUID, 48);
MB_AT(MBOpenFileParms, openFlags, 64);
MB_AT(MBOpenFileParms, credArea, 68);
MB_AT(MBOpenFileParms, credP, 208);
MB_AT(MBOpenFileParms, mmapDataP, 212);
MB_AT(MBOpenFileParms, openMode, 216);
MB_AT(MBOpenFileParms, result, 220);
MB_AT(MBOpenFileParms, oiP, 224);
static_assert(sizeof(MBCloseFileParms) == 56);
MB_AT(MBCloseFileParms, closeFlags, 48);
MB_AT(MBCloseFileParms, result, 52);
static_assert(sizeof(MBCreateFileParms) == 520);
MB_AT(MBCreateFileParms, name, 64);
MB_AT(MBCreateFileParms, createFlags, 320);
MB_AT(MBCreateFileParms, rdev, 336);
MB_AT(MBCreateFileParms, credArea, 344);
MB_AT(MBCreateFileParms, credP, 484);
MB_AT(MBCreateFileParms, kThreadId, 488);
MB_AT(MBCreateFileParms, result, 492);
MB_AT(MBCreateFileParms, fileUID, 496);
MB_AT(MBCreateFileParms, ofP, 512);
MB_AT(MBCreateFileParms, oiP, 516);
static_assert(sizeof(MBFClearFileParms) == 76);
MB_AT(MBFClearFileParms, start, 52);
MB_AT(MBFClearFileParms, length, 60);
MB_AT(MBFClearFileParms, quotaFlags, 68);
MB_AT(MBFClearFileParms, result, 72);
static_assert(sizeof(MBFSyncFileParms) == 88);
MB_AT(MBFSyncFileParms, range, 56);
MB_AT(MBFSyncFileParms, quotaFlags, 72);
MB_AT(MBFSyncFileParms, result, 76);
MB_AT(MBFSyncFileParms, oiP, 80);
static_assert(sizeof(MBFTruncFileParms) == 80);
MB_AT(MBFTruncFileParms, newSize, 52);
MB_AT(MBFTruncFileParms, checkSize, 60);
MB_AT(MBFTruncFileParms, quotaFlags, 64);
MB_AT(MBFTruncFileParms, expectedSize, 68);
MB_AT(MBFTruncFileParms, result, 76);
static_assert(sizeof(MBNullParms) == 52);
MB_AT(MBNullParms, result, 48);
static_assert(sizeof(MBGetInodeBlockParms) == 80);
MB_AT(MBGetInodeBlockParms, snapId, 48);
MB_AT(MBGetInodeBlockParms, scanId, 52);
MB_AT(MBGetInodeBlockParms, position, 60);
MB_AT(MBGetInodeBlockParms, bufP, 68);
MB_AT(MBGetInodeBlockParms, count, 72);
MB_AT(MBGetInodeBlockParms, result, 76);
static_assert(sizeof(MBFreeInodeBlockParms) == 56);
MB_AT(MBFreeInodeBlockParms, bufP, 48);
MB_AT(MBFreeInodeBlockParms, result, 52);
static_assert(sizeof(MBCreateMixParms) == 328);
MB_AT(MBCreateMixParms, nameP, 64);
MB_AT(MBCreateMixParms, requestFlags, 68);
MB_AT(MBCreateMixParms, credArea, 72);
MB_AT(MBCreateMixParms, credP, 212);
MB_AT(MBCreateMixParms, symlinkP, 216);
MB_AT(MBCreateMixParms, iattr, 220);
MB_AT(MBCreateMixParms, result, 324);
static_assert(sizeof(MBNoOpParms) == 68);
MB_AT(MBNoOpParms, fileId, 48);
MB_AT(MBNoOpParms, result, 64);
static_assert(sizeof(MBSetBuffgFileParms) == 56);
MB_AT(MBSetBuffgFileParms, result, 52);
static_assert(sizeof(MBMountParms) == 68);
MB_AT(MBMountParms, mountId, 44);
MB_AT(MBMountParms, mountFlags, 48);
MB_AT(MBMountParms, nameP, 52);
MB_AT(MBMountParms, optionsP, 56);
MB_AT(MBMountParms, mountHelperPid, 60);
MB_AT(MBMountParms, result, 64);
static_assert(sizeof(MBSetQXfattrFileParms) == 496);
MB_AT(MBSetQXfattrFileParms, args, 48);
MB_AT(MBSetQXfattrFileParms, argString, 76);
MB_AT(MBSetQXfattrFileParms, credArea, 332);
MB_AT(MBSetQXfattrFileParms, credP, 472);
MB_AT(MBSetQXfattrFileParms, quotaFlags, 476);
MB_AT(MBSetQXfattrFileParms, result, 480);
MB_AT(MBSetQXfattrFileParms, reasonCodes, 484);
static_assert(sizeof(MBUnmountParms) == 56);
MB_AT(MBUnmountParms, mountId, 44);
MB_AT(MBUnmountParms, unmountFlags, 48);
MB_AT(MBUnmountParms, result, 52);
static_assert(sizeof(MBSyncParms) == 52);
MB_AT(MBSyncParms, processRequest, 44);
MB_AT(MBSyncParms, mountId, 48);
static_assert(sizeof(MBLinkFileParms) == 496);
MB_AT(MBLinkFileParms, name, 64);
MB_AT(MBLinkFileParms, fileUID, 320);
MB_AT(MBLinkFileParms, credArea, 336);
MB_AT(MBLinkFileParms, credP, 476);
MB_AT(MBLinkFileParms, flags, 480);
MB_AT(MBLinkFileParms, kThreadId, 484);
MB_AT(MBLinkFileParms, result, 488);
MB_AT(MBLinkFileParms, ofP, 492);
static_assert(sizeof(MBMkdirParms) == 504);
MB_AT(MBMkdirParms, flags, 320);
MB_AT(MBMkdirParms, mode, 324);
MB_AT(MBMkdirParms, umask, 328);
MB_AT(MBMkdirParms, credArea, 332);
MB_AT(MBMkdirParms, credP, 472);
MB_AT(MBMkdirParms, kThreadId, 476);
MB_AT(MBMkdirParms, result, 480);
MB_AT(MBMkdirParms, fileUID, 484);
MB_AT(MBMkdirParms, ofP, 500);
static_assert(sizeof(MBRmdirParms) == 484);
MB_AT(MBRmdirParms, fileUID, 320);
MB_AT(MBRmdirParms, credArea, 336);
MB_AT(MBRmdirParms, credP, 476);
MB_AT(MBRmdirParms, result, 480);
static_assert(sizeof(MBRenameParms) == 776);
MB_AT(MBRenameParms, srcName, 64);
MB_AT(MBRenameParms, srcUID, 320);
MB_AT(MBRenameParms, tgtDirUID, 336);
MB_AT(MBRenameParms, tgtName, 352);
MB_AT(MBRenameParms, tgtUID, 608);
MB_AT(MBRenameParms, credArea, 624);
MB_AT(MBRenameParms, credP, 764);
MB_AT(MBRenameParms, smbLockMode, 768);
MB_AT(MBRenameParms, result, 772);
static_assert(sizeof(MBRemoveFileParms) == 492);
MB_AT(MBRemoveFileParms, fileUID, 320);
MB_AT(MBRemoveFileParms, credArea, 336);
MB_AT(MBRemoveFileParms, credP, 476);
MB_AT(MBRemoveFileParms, smbLockMode, 480);
MB_AT(MBRemoveFileParms, removeFlags, 484);
MB_AT(MBRemoveFileParms, result, 488);
static_assert(sizeof(MBSymlinkParms) == 756);
MB_AT(MBSymlinkParms, flags, 64);
MB_AT(MBSymlinkParms, credArea, 68);
MB_AT(MBSymlinkParms, credP, 208);
MB_AT(MBSymlinkParms, targetP, 212);
MB_AT(MBSymlinkParms, kThreadId, 216);
MB_AT(MBSymlinkParms, result, 220);
MB_AT(MBSymlinkParms, fileUID, 224);
MB_AT(MBSymlinkParms, ofP, 240);
MB_AT(MBSymlinkParms, name, 244);
static_assert(sizeof(MBTossBuffersParms) == 68);
MB_AT(MBTossBuffersParms, range, 48);
MB_AT(MBTossBuffersParms, result, 64);
static_assert(sizeof(MBAcquireBRTParms) == 88);
MB_AT(MBAcquireBRTParms, desired, 52);
MB_AT(MBAcquireBRTParms, required, 68);
MB_AT(MBAcquireBRTParms, result, 84);
static_assert(sizeof(MBPutACLParms) == 284);
MB_AT(MBPutACLParms, ofP, 52);
MB_AT(MBPutACLParms, aclLen, 56);
MB_AT(MBPutACLParms, aclP, 60);
MB_AT(MBPutACLParms, result, 64);
MB_AT(MBPutACLParms, aclArea, 68);
static_assert(sizeof(MBDioParms) == 84);
MB_AT(MBDioParms, offset, 52);
MB_AT(MBDioParms, length, 60);
MB_AT(MBDioParms, userBuf, 64);
MB_AT(MBDioParms, xmem, 68);
MB_AT(MBDioParms, result, 72);
MB_AT(MBDioParms, transferred, 76);
MB_AT(MBDioParms, quotaFlags, 80);
static_assert(sizeof(MBExpandLastBlockParms) == 64);
MB_AT(MBExpandLastBlockParms, offset, 48);
MB_AT(MBExpandLastBlockParms, quotaFlags, 56);
MB_AT(MBExpandLastBlockParms, result, 60);
static_assert(sizeof(MBUpdateMtimeParms) == 52);
MB_AT(MBUpdateMtimeParms, result, 48);
static_assert(sizeof(MBByteRangeParms) == 112);
MB_AT(MBByteRangeParms, mode, 48);
MB_AT(MBByteRangeParms, range, 52);
MB_AT(MBByteRangeParms, acquireData, 68);
MB_AT(MBByteRangeParms, option, 80);
MB_AT(MBByteRangeParms, granted, 84);
MB_AT(MBByteRangeParms, result, 100);
MB_AT(MBByteRangeParms, byteValue, 104);
MB_AT(MBByteRangeParms, result2, 108);
static_assert(sizeof(MBRemoteRetryParms) == 56);
MB_AT(MBRemoteRetryParms, sgP, 44);
MB_AT(MBRemoteRetryParms, sleeper, 48);
MB_AT(MBRemoteRetryParms, result, 52);
static_assert(sizeof(MBChownParms) == 216);
MB_AT(MBChownParms, genNum, 48);
MB_AT(MBChownParms, ofP, 52);
MB_AT(MBChownParms, requestFlags, 56);
MB_AT(MBChownParms, newUid, 60);
MB_AT(MBChownParms, newGid, 64);
MB_AT(MBChownParms, credArea, 68);
MB_AT(MBChownParms, credP, 208);
MB_AT(MBChownParms, result, 212);
static_assert(sizeof(qxxattrMB) == 16);
static_assert(offsetof(qxxattrMB, nameLen) == 4);
static_assert(offsetof(qxxattrMB, valueP) == 8);
static_assert(offsetof(qxxattrMB, valueLen) == 12);
static_assert(sizeof(MBSetXAttrParms) == 340);
MB_AT(MBSetXAttrParms, nAttrs, 56);
MB_AT(MBSetXAttrParms, flags, 58);
MB_AT(MBSetXAttrParms, ids, 60);
MB_AT(MBSetXAttrParms, values, 76);
MB_AT(MBSetXAttrParms, option, 332);
MB_AT(MBSetXAttrParms, result, 336);
static_assert(sizeof(MBReleaseBRTParms) == 68);
MB_AT(MBReleaseBRTParms, range, 48);
MB_AT(MBReleaseBRTParms, result, 64);
static_assert(sizeof(MBIsFileMappedParms) == 56);
MB_AT(MBIsFileMappedParms, result, 48);
MB_AT(MBIsFileMappedParms, mapped, 52);
static_assert(sizeof(MBReduceStorageUseParms) == 48);
MB_AT(MBReduceStorageUseParms, result, 44);
static_assert(sizeof(MBSyncOneParms) == 84);
MB_AT(MBSyncOneParms, rcontrol, 48);
MB_AT(MBSyncOneParms, result, 80);
static_assert(sizeof(MBCopyDataOnWriteParms) == 88);
MB_AT(MBCopyDataOnWriteParms, start, 64);
MB_AT(MBCopyDataOnWriteParms, length, 72);
MB_AT(MBCopyDataOnWriteParms, quotaFlags, 80);
MB_AT(MBCopyDataOnWriteParms, result, 84);
static_assert(sizeof(MBInodeDeleteParms) == 212);
MB_AT(MBInodeDeleteParms, fileUID, 48);
MB_AT(MBInodeDeleteParms, credArea, 64);
MB_AT(MBInodeDeleteParms, credP, 204);
MB_AT(MBInodeDeleteParms, result, 208);
static_assert(sizeof(MBGetSnapDirMinSnapIdParms) == 72);
MB_AT(MBGetSnapDirMinSnapIdParms, minSnapId, 64);
MB_AT(MBGetSnapDirMinSnapIdParms, result, 68);
static_assert(sizeof(MBIReadXParms) == 100);
MB_AT(MBIReadXParms, arg1, 64);
MB_AT(MBIReadXParms, arg2, 68);
MB_AT(MBIReadXParms, position, 76);
MB_AT(MBIReadXParms, bufP, 84);
MB_AT(MBIReadXParms, bufLen, 88);
MB_AT(MBIReadXParms, out, 92);
MB_AT(MBIReadXParms, result, 96);
static_assert(sizeof(MBRetrieveDiskAddrParms) == 96);
MB_AT(MBRetrieveDiskAddrParms, blockNum, 48);
MB_AT(MBRetrieveDiskAddrParms, unused, 56);
MB_AT(MBRetrieveDiskAddrParms, result, 60);
MB_AT(MBRetrieveDiskAddrParms, repDiskAddr, 64);
static_assert(sizeof(MailboxHeader) + sizeof(MBMallocParms) == 56);
#undef MB_AT

#endif
