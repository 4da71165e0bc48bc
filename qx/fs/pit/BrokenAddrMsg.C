// The traversal's I/O error report (BrokenAddrMsg.h).
#include "qx/fs/pit/BrokenAddrMsg.h"

#include <string.h>

#include <new>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

#ifdef KOVA_TEST_HOOKS
void (*BrokenAddrMsg::sendHookP)(const BrokenAddrMsg *, const char *, int, int) = nullptr;
#endif

namespace {

const int PitMsgSet = 1;
// Room an inode record wants before it starts: itself and three blocks.
const int InodeRecordRoom = 144;
const int InodeRecordLen = static_cast<int>(sizeof(PitIOErrorInode));
const int BlockRecordLen = static_cast<int>(sizeof(PitIOErrorBlock));
const int HeaderLen = static_cast<int>(sizeof(PitIOErrorHdr));
static_assert(sizeof(RepDiskAddr) <= sizeof(PitIOErrorBlock::repAddr));
const int64_t AclDataInode = 4;
const int InodeLogFile = 5;
// The master of a destroyed buffer: no node has it.
const uint32_t DestroyedMaster = 0xFFFFFFFEu;

void swapInode(PitIOErrorInode *p)
{
  p->inodeNum = static_cast<int64_t>(ByteSwap64(static_cast<uint64_t>(p->inodeNum)));
  p->snapId = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(p->snapId)));
  p->nBlocks = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(p->nBlocks)));
  p->fileType = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(p->fileType)));
}

// A block record's address as stored; its words are the disk's byte
// order, which no node converts.
RepDiskAddr addrOf(const PitIOErrorBlock &b)
{
  RepDiskAddr da;
  memcpy(static_cast<void *>(&da), b.repAddr, sizeof da);
  return da;
}

// Where a found address lies in a file-id search, named as the file's
// kind asks: the ACL file, a log file, an allocation summary file, the
// policy file, or the plain "inode sector snapshot" line.
enum FoundIn
{
  InAclFile,
  InLogFile,
  InSummaryFile,
  InPolicyFile,
  InOther
};

FoundIn foundIn(StripeGroup *sgP, const PitIOErrorInode &r)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (r.inodeNum == AclDataInode)
    return InAclFile;
  if (r.fileType == InodeLogFile)
    return InLogFile;
  if (d.sumFileInode > 0 && r.inodeNum == d.sumFileInode)
    return InSummaryFile;
  if (d.policyInode > 0 && r.inodeNum == d.policyInode)
    return InPolicyFile;
  return InOther;
}

// The line of a broken address (sector < 0) or of one replica.
void printFound(int sock, FoundIn where, const PitIOErrorInode &r, long long sector)
{
  const long long ino = r.inodeNum;
  const bool broken = sector < 0;
  switch (where)
  {
    case InAclFile:
      (void)(broken ? cprintf(sock, PitMsgSet, 83,
                              "Address (broken) is contained in the ACL Data file (inode %d, snapId %d)\n",
                              static_cast<int>(ino), r.snapId)
                    : cprintf(sock, PitMsgSet, 85,
                              "Address %lld is contained in the ACL Data file (inode %d, snapId %d)\n", sector,
                              static_cast<int>(ino), r.snapId));
      return;
    case InLogFile:
      (void)(broken ? cprintf(sock, PitMsgSet, 81,
                              "Address (broken) is contained in the Log File (inode %lld, snapId %d)\n", ino, r.snapId)
                    : cprintf(sock, PitMsgSet, 86, "Address %lld is contained in the Log File (inode %lld, snapId %d)\n",
                              sector, ino, r.snapId));
      return;
    case InSummaryFile:
      (void)(broken ? cprintf(sock, PitMsgSet, 84,
                              "Address (broken) is contained in the Allocation Summary File (inode %lld, snapId %d)\n",
                              ino, r.snapId)
                    : cprintf(sock, PitMsgSet, 82,
                              "Address %lld is contained in the Allocation Summary File (inode %lld, snapId %d)\n",
                              sector, ino, r.snapId));
      return;
    case InPolicyFile:
      (void)(broken ? cprintf(sock, PitMsgSet, 87,
                              "Address (broken) is contained in the Policy File (inode %lld, snapId %d)\n", ino,
                              r.snapId)
                    : cprintf(sock, PitMsgSet, 88,
                              "Address %lld is contained in the Policy File (inode %lld, snapId %d)\n", sector, ino,
                              r.snapId));
      return;
    case InOther:
      (void)cprintf(sock, PitMsgSet, 80, "%lld %lld %d\n", ino, broken ? -1LL : sector, r.snapId);
      return;
  }
}

// One block record of an inode record.
void printBlock(StripeGroup *sgP, int sock, bool fileIdRun, const PitIOErrorInode &r, const PitIOErrorBlock &b)
{
  const RepDiskAddr da = addrOf(b);
  const int nReplicas = da.nValidDiskAddrs <= RepDiskAddr::MAX_REPLICAS ? da.nValidDiskAddrs : 0;
  if (fileIdRun)
  {
    const FoundIn where = foundIn(sgP, r);
    if (da.isBroken())
      printFound(sock, where, r, -1);
    for (int k = 0; k < nReplicas; k++)
      printFound(sock, where, r, static_cast<long long>(da.da[k].getSector()));
    return;
  }
  const StripeGroupDesc &d = sgP->sgDesc;
  const long long bs = d.fullBlockSize > 0 ? d.fullBlockSize : 0;
  const long long block = b.block;
  const long long first = block >= 0 ? block * bs : -1;
  const long long last = block >= 0 ? (block + 1) * bs - 1 : -1;
  for (int k = 0; k < nReplicas; k++)
  {
    const DiskAddr96 &rep = da.da[k];
    const SGDiskData *diskP = rep.isMarker() ? nullptr : d.getDiskData(rep.getDiskNum());
    const char *name = diskP != nullptr && diskP->devNameHintP != nullptr ? diskP->devNameHintP : "?";
    (void)eprintf(sock, PitMsgSet, 380, "  Unreadable bytes %lld-%lld of inode %lld snapId %d given up: disk %s sector %lld\n",
                  first, last, static_cast<long long>(r.inodeNum), r.snapId, name,
                  static_cast<long long>(rep.getSector()));
  }
}

}  // namespace

BrokenAddrMsg::BrokenAddrMsg(int size, NodeAddr masterArg, StripeGroup *sgArgP)
  : length(size > 0 ? size : DefaultSize), master(masterArg), sgP(sgArgP)
{
  // A buffer that cannot be had now is tried again at the first record.
  (void)ensureBuffer();
}

BrokenAddrMsg::~BrokenAddrMsg()
{
  delete[] bufP;
  bufP = nullptr;
  master = NodeAddr(DestroyedMaster);
}

Errno BrokenAddrMsg::ensureBuffer()
{
  if (bufP != nullptr)
    return E_OK;
  bufP = new (std::nothrow) char[length];
  if (bufP == nullptr)
    return E_NOMEM;
  clear();
  return E_OK;
}

void BrokenAddrMsg::clear()
{
  nextPos = 0;
  curP = nullptr;
  nInodes = 0;
  room = length;
}

Errno BrokenAddrMsg::addInode(int64_t inodeNum, int32_t snapId)
{
  if (master.value() == DestroyedMaster)
    return E_INVAL;
  Errno err = ensureBuffer();
  if (err != E_OK)
    return err;
  if (room < InodeRecordRoom)
    (void)sendReport();
  else if (curP != nullptr)
    nextPos += InodeRecordLen + curP->nBlocks * BlockRecordLen;
  if (room < InodeRecordLen)
    return E_NOMEM;  // a buffer smaller than one record
  curP = reinterpret_cast<PitIOErrorInode *>(bufP + nextPos);
  *curP = PitIOErrorInode{inodeNum, snapId, 0, 0, 0};
  nInodes++;
  room -= InodeRecordLen;
  return E_OK;
}

Errno BrokenAddrMsg::addDA(int64_t inodeNum, int32_t snapId, int64_t block, const RepDiskAddr &da)
{
  if (master.value() == DestroyedMaster)
    return E_INVAL;
  Errno err = ensureBuffer();
  if (err != E_OK)
    return err;
  if (curP == nullptr || curP->inodeNum != inodeNum || curP->snapId != snapId)
  {
    err = addInode(inodeNum, snapId);
    if (err != E_OK)
      return err;
  }
  if (room < BlockRecordLen)
  {
    const int32_t fileType = curP->fileType;
    (void)sendReport();
    err = addInode(inodeNum, snapId);
    if (err != E_OK)
      return err;
    curP->fileType = fileType;
    if (room < BlockRecordLen)
      return E_NOMEM;
  }
  char *blockP = reinterpret_cast<char *>(curP) + InodeRecordLen + curP->nBlocks * BlockRecordLen;
  PitIOErrorBlock info;
  memset(&info, 0, sizeof info);
  info.block = block;
  memcpy(info.repAddr, static_cast<const void *>(&da), sizeof da);
  memcpy(blockP, &info, sizeof info);
  curP->nBlocks++;
  room -= BlockRecordLen;
  return E_OK;
}

Errno BrokenAddrMsg::addDA(int64_t inodeNum, int32_t snapId, int fileType, int64_t block, const RepDiskAddr &da)
{
  const Errno err = addDA(inodeNum, snapId, block, da);
  if (err == E_OK)
    curP->fileType = fileType;
  return err;
}

Errno BrokenAddrMsg::sendReport()
{
  if (nInodes == 0)
    return E_OK;
  if (bufP == nullptr)
    return E_INVAL;
  const int used = length - room;
#ifdef KOVA_TEST_HOOKS
  if (sendHookP != nullptr)
  {
    sendHookP(this, bufP, used, nInodes);
    clear();
    return E_OK;
  }
#endif
  PitIOErrorHdr hdr;
  memset(static_cast<void *>(&hdr), 0, sizeof hdr);
  hdr.sgUid = sgP->sgUid;
  hdr.nInodes = nInodes;
  NodeAddr dest = master;
  // No reply is waited for: the master prints what reaches it.
  const int failed = qxcSendVa(sgP->homeClusterP.get(), PitServiceWord, PIT_ReportIOError, 1, &dest, nullptr,
                               nullptr, HeaderLen, &hdr, used, bufP, QXC_PL_END);
  if (failed != 0)
    TRACE_X(TRACE_fs, 1, 0x50495452, "BrokenAddrMsg: report of %d inodes not sent (%d)\n", nInodes, failed);
  clear();
  return E_OK;
}

Errno printIOErrorReport(StripeGroup *sgP, int sock, bool fileIdRun, const char *dataP, int len, int nInodes,
                         bool otherOrder)
{
  int pos = 0;
  for (int i = 0; i < nInodes; i++)
  {
    if (len - pos < InodeRecordLen)
      return E_INVAL;
    PitIOErrorInode r;
    memcpy(&r, dataP + pos, sizeof r);
    if (otherOrder)
      swapInode(&r);
    pos += InodeRecordLen;
    if (r.nBlocks < 0 || r.nBlocks > (len - pos) / BlockRecordLen)
      return E_INVAL;
    for (int k = 0; k < r.nBlocks; k++, pos += BlockRecordLen)
    {
      PitIOErrorBlock b;
      memcpy(&b, dataP + pos, sizeof b);
      if (otherOrder)
        b.block = static_cast<int64_t>(ByteSwap64(static_cast<uint64_t>(b.block)));
      printBlock(sgP, sock, fileIdRun, r, b);
    }
  }
  return E_OK;
}
