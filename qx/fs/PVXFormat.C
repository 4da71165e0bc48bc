// The low-level format (PVXFormat.h).  Nothing of the new file system is
// used by another node meanwhile: the stripe group counts as formatted
// only once the files exist.
#include "qx/fs/PVXFormat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/fs/Direct.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/alloc/LLAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/formatFiles.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const ThreadName InodeFileFormatWorker = 255;  // "Inode file format worker"
// The most nodes that can mount a file system.
const int MaxNodesPerFormat = 4096;

// Messages of set 8.
enum : int
{
  MsgCreatingInodeFile = 103,
  MsgCreatingAllocMaps = 104,
  MsgClearingBlockMap = 106,
  MsgClearingInodeMap = 107,
  MsgIncrease = 114,
  MsgDecrease = 115,
  MsgMoreFailureGroups = 116,
  MsgMaxDiskSize = 123,
  MsgFailedToOpen = 137,
  MsgNoMetadataSpace = 157,
  MsgIncompatible = 158,
  MsgFormatFailed = 163,
  MsgNoRootDirSpace = 172,
  MsgNoAclSpace = 173,
  MsgTooFewInodes = 179,
};

const char *const IncreaseText = "    increase the value for %s\n";
const char *const DecreaseText = "    decrease the value for %s\n";
const char *const ChangeText = "Change one or more of the following as suggested and try again:\n";

void say(int outFd, int number, const char *text) { (void)cprintf(outFd, FormatMsgSet, number, "%s", text); }
void increase(int outFd, const char *opt) { (void)eprintf(outFd, FormatMsgSet, MsgIncrease, IncreaseText, opt); }
void decrease(int outFd, const char *opt) { (void)eprintf(outFd, FormatMsgSet, MsgDecrease, DecreaseText, opt); }

void header(int outFd, int number, const char *what)
{
  (void)eprintf(outFd, FormatMsgSet, number, "Incompatible parameters: Unable to allocate space for %s.\n%s", what,
                ChangeText);
}

// "Incompatible parameters: Unable to create file system." with the
// advice to add failure groups or lower the option's replication.
void tooFewFailureGroups(int outFd, const char *opt)
{
  (void)eprintf(outFd, FormatMsgSet, MsgIncompatible,
                "Incompatible parameters: Unable to create file system.\n%s", ChangeText);
  (void)eprintf(outFd, FormatMsgSet, MsgMoreFailureGroups, "%s", "    increase the number of failure groups\n");
  decrease(outFd, opt);
}

// The pools the format lays out: every pool in use from format 901 on,
// else the system pool alone (index 0, no pool record needed).
int formatPoolCount(const StripeGroupDesc &d)
{
  if (d.curFmtVersion > 900 && d.poolDataP != nullptr)
    return d.maxSGPoolItems < MaxAllocPools ? d.maxSGPoolItems : MaxAllocPools;
  return 1;
}
bool formatPoolInUse(const StripeGroupDesc &d, int i)
{
  if (d.curFmtVersion > 900 && d.poolDataP != nullptr)
    return d.poolDataP[i].poolStatus != PoolNotInUse;
  return i == 0;
}
int32_t formatPoolId(const StripeGroupDesc &d, int i)
{
  return d.curFmtVersion > 900 && d.poolDataP != nullptr ? d.poolDataP[i].poolId : 0;
}

// 50 once the create command's tool closed its connection; the daemon's
// own outputs (-1, 1, 2) never go away.
Errno clientGone(int outFd) { return outFd > 2 ? chk_for_client_term(outFd) : E_OK; }


// One block of free inodes: status 0, size 0, generation 1, no block
// behind any address, not checksummed.
void buildFreeInodeTemplate(const StripeGroupDesc &d, Buffer *bufP, int blockBytes)
{
  char *p = dataOf(bufP);
  memset(p, 0, static_cast<size_t>(blockBytes));
  const int headerLen = Inode::getHeaderLen(&d);
  const int64_t addrBytes = static_cast<int64_t>(d.getDiskAddrsPerInode()) * d.diskAddrSize;
  for (int64_t off = 0; off + d.inodeSize <= blockBytes; off += d.inodeSize)
  {
    char *inodeP = p + off;
    if (addrBytes > 0 && headerLen + addrBytes <= d.inodeSize)
      memset(inodeP + headerLen, 0xFF, static_cast<size_t>(addrBytes));
    auto *ip = reinterpret_cast<Inode *>(inodeP);
    ip->sealUnchecked();
    ip->generation.set(1);
  }
}

void setInode0Status(Buffer *bufP, unsigned status)
{
  auto *ip = reinterpret_cast<Inode *>(dataOf(bufP));
  IB_status.set(ip->statusLevel, status);
}

// A reserved file created, filled by `fill`, written out and closed.
template <typename Fill>
Errno makeReservedFile(StripeGroup *sgP, LLOpenFile *inodeFileP, LLAllocMap *allocP, int inodeNum,
                       int subblocks, Fill fill)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  Errno err = E_OK;
  LLOpenFile *fP = LLOpenFile::New(sgP, &err);
  if (fP == nullptr)
    return E_NOMEM;
  if (err == E_OK)
  {
    fP->inode0FileP = inodeFileP;
    err = fP->create(inodeNum, 0, allocP, subblocks, d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas, 1,
                     -1);
  }
  if (err == E_OK)
    err = fill(fP);
  if (err == E_OK)
    err = fP->sync();
  delete fP;
  return err;
}

// The disks (by index) of the system pool that take metadata.
void metadataDisks(const StripeGroupDesc &d, Bitmap *metaP)
{
  for (int i = 0; i < d.nDiskDataItems; i++)
  {
    const SGDiskData *dP = d.diskDataPP[i];
    if (dP != nullptr && dP->holdsMetadata && dP->status != NotInUse && d.diskPoolId(dP) == 0)
      (void)metaP->setToOne(i, nullptr);
  }
}

// Creates the recovery logs, rotating over the failure groups; within a
// group every metadata disk gets a log before any gets a second.
Errno createLogs(StripeGroup *sgP, StripeGroupDesc *descP, LLOpenFile *inodeFileP, LLAllocMap *allocP, int nLogs,
                 Buffer *bufP, int outFd)
{
  const int nDisks = descP->nDiskDataItems;
  const int nGroups = descP->nFailureGroups;
  if (nDisks <= 0 || nGroups <= 0)
    return E_INVAL;
  Bitmap meta(nDisks, ZeroBit), left(nDisks, ZeroBit), group(nDisks, ZeroBit);
  if (meta.bitsP == nullptr || left.bitsP == nullptr || group.bitsP == nullptr)
    return E_NOMEM;
  metadataDisks(*descP, &meta);
  metadataDisks(*descP, &left);
  auto groupDisks = [&](int k, const Bitmap &within, Bitmap *outP) {
    outP->setAllToZero();
    int n = 0;
    for (int i = 0; i < nDisks; i++)
      if (within.testBit(i) && descP->diskDataPP[i]->fgIndex == k)
      {
        (void)outP->setToOne(i, nullptr);
        n++;
      }
    return n;
  };
  int k = 0;
  for (int i = 0; i < nLogs; i++)
  {
    int tries = 0;
    while (groupDisks(k, meta, &group) == 0)
    {
      // No metadata disk at all cannot happen past the failure group
      // check; a descriptor that says otherwise is refused.
      if (++tries > nGroups)
        return E_INVAL;
      k = (k + 1) % nGroups;
    }
    Bitmap inLeft(nDisks, ZeroBit);
    if (inLeft.bitsP == nullptr)
      return E_NOMEM;
    int d = groupDisks(k, left, &inLeft) > 0 ? inLeft.findRandomOneBit() : -1;
    if (d < 0)
    {
      for (int j = 0; j < nDisks; j++)
        if (group.testBit(j))
          (void)left.setToOne(j, nullptr);
      d = group.findRandomOneBit();
    }
    if (d < 0)
      return E_INVAL;
    (void)left.setToZero(d, nullptr);
    Errno err = E_OK;
    LLOpenFile *fP = LLOpenFile::New(sgP, &err);
    if (fP == nullptr)
      return E_NOMEM;
    int64_t bytes = descP->logFileSize;
    GenNum gen;
    DiskAddr96 da;
    int nSectors = 0;
    if (err == E_OK)
    {
      fP->inode0FileP = inodeFileP;
      err = LogFile::llCreate(sgP, fP, bufP, allocP, 6 + i, d, &bytes, &gen, &da, &nSectors, 1);
    }
    delete fP;
    if (err != E_OK)
      return err;
    SGLogData &item = descP->logDataP[i];
    item.logGroupNum = i / descP->defaultMetadataReplicas + 1;
    item.da = da;
    item.logSpare = 0;
    memcpy(item.logGenNum, &gen, sizeof item.logGenNum);
    item.logInodeNum = 6 + i;
    item.nSectors = nSectors;
    descP->nLogDataItems++;
    err = clientGone(outFd);
    if (err != E_OK)
      return err;
    k = (k + 1) % nGroups;
  }
  return E_OK;
}

}  // namespace

Errno InodeFormatWork::doOneStep(int step) { return inodeFileP->writeBlock(step, templateBufP); }

int formatLogCount(const StripeGroupDesc &d)
{
  return d.nNodes >= 9 ? d.nNodes * d.defaultMetadataReplicas : d.defaultMetadataReplicas;
}

Errno xattrFileBlockSubblocks(int subblockSize, int *subblocksP)
{
  for (int n = 1; n <= 128; n *= 2)
    if (static_cast<int64_t>(n) * subblockSize > 16383)
    {
      *subblocksP = n;
      return E_OK;
    }
  *subblocksP = 0;
  return E_INVAL;
}

int32_t formatFirstUserInode(const StripeGroupDesc &d)
{
  int32_t f = d.nLogDataItems + FormatAddReservedInodes + 6;
  if (d.filesetMetadataFileInode >= f)
    f = d.filesetMetadataFileInode + 1;
  if (d.curFmtVersion > 900 && d.poolDataP != nullptr)
    for (int i = 0; i < d.maxSGPoolItems; i++)
      if (d.poolDataP[i].allocMapInode != -1 && d.poolDataP[i].allocMapInode >= f)
        f = d.poolDataP[i].allocMapInode + 1;
  return f;
}

void formatMaxDiskSize(const StripeGroupDesc &d, int64_t bytes, char *bufP, int bufLen)
{
  if (d.diskAddrSize == 6)
  {
    int64_t ss = sectorSizeOrDefault(d.sectorSize);
    int64_t cap = 0x7FFFFFFFLL * ss;
    if (bytes > cap)
      bytes = cap;
  }
  static const char *const units[] = {"MB", "GB", "TB", "PB"};
  double x = static_cast<double>(bytes) / 1000000.0;
  int u = 0;
  while (x >= 1000 && u < 3)
  {
    x /= 1000;
    u++;
  }
  snprintf(bufP, static_cast<size_t>(bufLen), x > 10 ? "%.0f %s" : "%.1f %s", x, units[u]);
}

namespace {

// A pool's creation in the allocation library prints through these.
struct PoolCreateOutput
{
  PoolCreateOutput()
  {
    printMaxDiskSizeHookP = PrintMaxDiskSize;
    eprtAllocMapFailHookP = eprtAllocMapFail;
  }
} poolCreateOutput;

}  // namespace

void PrintMaxDiskSize(int outFd, StripeGroup *sgP, int poolId, int64_t bytes)
{
  char text[64];
  formatMaxDiskSize(sgP->sgDesc, bytes, text, sizeof text);
  (void)cprintf(outFd, FormatMsgSet, MsgMaxDiskSize, "Disks up to size %s can be added to storage pool '%s'.\n",
                text, sgP->getStoragePoolName(poolId & 0xFFFF));
}

void eprtInodeFileFail(int outFd, Errno err)
{
  header(outFd, MsgNoMetadataSpace, "file system metadata");
  if (err == E_NOSPC)
  {
    increase(outFd, "-a");
    decrease(outFd, "-i");
    decrease(outFd, "-m");
    return;
  }
  increase(outFd, "-a");
  increase(outFd, "-f");
  increase(outFd, "-I");
  decrease(outFd, "-M");
}

void eprtAllocMapFail(int outFd, Errno err)
{
  header(outFd, MsgNoMetadataSpace, "file system metadata");
  if (err == E_NOSPC)
  {
    increase(outFd, "-f");
    decrease(outFd, "-m");
    return;
  }
  increase(outFd, "-f");
  increase(outFd, "-i");
  increase(outFd, "-I");
  decrease(outFd, "-M");
}

void eprtSpecialFileFail(int kind, int outFd, Errno err)
{
  if (kind == 3)
    header(outFd, MsgNoRootDirSpace, "root directory");
  else
    header(outFd, MsgNoAclSpace, "ACL data");
  if (err == E_NOSPC)
  {
    increase(outFd, "-f");
    decrease(outFd, "-r");
    return;
  }
  increase(outFd, "-f");
  increase(outFd, "-i");
  increase(outFd, "-I");
  decrease(outFd, "-M");
}

void eprtLogFileFail(int outFd, Errno err)
{
  header(outFd, MsgNoMetadataSpace, "file system metadata");
  if (err == 59)
  {
    increase(outFd, "-f");
    decrease(outFd, "-i");
  }
  else if (err == 27)
  {
    increase(outFd, "-i");
    increase(outFd, "-f");
    decrease(outFd, "-t");
  }
}

Errno CreateReservedFiles(StripeGroup *sgP, StripeGroupDesc *descP, int nInodeBlocks, LLAllocMap *allocP, int nLogs,
                          int outFd)
{
  StripeGroupDesc &d = *descP;
  const int blockBytes = d.subblockSize * d.subblocksPerFullBlock;
  if (nInodeBlocks <= 0 || blockBytes <= 0 || d.inodeSize <= 0 || d.subblocksPerInodeBlock <= 0 ||
      static_cast<int64_t>(d.subblockSize) * d.subblocksPerInodeBlock > blockBytes)
    return E_INVAL;
  int xattrSubblocks = 0;
  Errno err = xattrFileBlockSubblocks(d.subblockSize, &xattrSubblocks);
  if (err != E_OK)
    return err;
  Buffer *tmplP = newUMALLOCBuffer(blockBytes, btMetadata);
  if (tmplP == nullptr)
    return E_NOMEM;
  LLOpenFile *inodeFileP = LLOpenFile::New(sgP, &err);
  if (inodeFileP == nullptr)
    err = E_NOMEM;

  // The inode file, its block 0 written with inode 0 reserved.
  say(outFd, MsgCreatingInodeFile, "Creating Inode File\n");
  if (err == E_OK)
    err = inodeFileP->create(INODENUM_INODE_FILE, 0, allocP, d.subblocksPerInodeBlock, d.defaultMetadataReplicas,
                             d.defaultMaxMetadataReplicas, 1, -1);
  buildFreeInodeTemplate(d, tmplP, blockBytes);
  RepDiskAddr block0;
  if (err == E_OK)
  {
    setInode0Status(tmplP, INODE_RESERVED);
    err = inodeFileP->append(tmplP, &block0);
    setInode0Status(tmplP, INODE_DELETED);
    if (err != E_OK)
    {
      (void)printErrnoMsg(outFd, err, sgP);
      if (err == E_NOSPC)
        eprtInodeFileFail(outFd, err);
    }
  }
  if (err == E_OK)
  {
    // Inode 0 lies at the fixed inode sector of each disk that holds a
    // replica of block 0.
    RepDiskAddr inode0;
    for (int r = 0; r < block0.nValidDiskAddrs && err == E_OK; r++)
    {
      const SGDiskData *dP = d.getDiskData(block0.da[r].getDiskNum());
      if (dP == nullptr)
        err = E_INVAL;
      else
        inode0.append(DiskAddr96(static_cast<uint32_t>(block0.da[r].getDiskNum()), dP->inode0Sector));
    }
    d.inode0Addr = inode0;
    LOGASSERT_TEXT(inodeFileP->getInodeNum() == 0, "inodeNum == 0");
    inodeFileP->llInode0DA = inode0;
    for (int b = 1; b < nInodeBlocks && err == E_OK; b++)
      err = inodeFileP->append(nullptr, nullptr);
    if (err != E_OK)
    {
      (void)printErrnoMsg(outFd, err, sgP);
      if (err == E_NOSPC)
        eprtInodeFileFail(outFd, err);
    }
  }
  if (err == E_OK)
    err = inodeFileP->sync();
  if (err == E_OK)
  {
    delete inodeFileP;
    inodeFileP = LLOpenFile::New(sgP, &err);
    if (inodeFileP == nullptr)
      err = E_NOMEM;
    if (err == E_OK)
      err = inodeFileP->open(INODENUM_INODE_FILE, 0, d.inodeSize, nullptr);
  }
  if (err == E_OK && nInodeBlocks > 1)
  {
    InodeFormatWork work(sgP, outFd, inodeFileP, tmplP);
    work.init(1, nInodeBlocks, 0);
    err = work.doit(1, InodeFileFormatWorker);
    if (err != E_OK)
      (void)printErrnoMsg(outFd, err, sgP);
  }
  if (err == E_OK)
    err = clientGone(outFd);

  // The pools' block allocation maps.
  int32_t nextReserved = nLogs + 6;
  if (err == E_OK)
  {
    say(outFd, MsgCreatingAllocMaps, "Creating Allocation Maps\n");
    d.nAddReservedInodes = FormatAddReservedInodes;
    d.addReservedInodeNum = nLogs + 6;
    int nPools = 0;
    for (int i = 0; i < formatPoolCount(d) && err == E_OK; i++)
    {
      if (!formatPoolInUse(d, i))
        continue;
      int32_t poolId = formatPoolId(d, i);
      int inodeNum = i == 0 ? INODENUM_BLOCKALLOC_FILE : nextReserved++;
      int subblocks = d.subblocksPerAllocMapBlock;
      if (d.curFmtVersion > 900 && d.poolDataP != nullptr)
      {
        SGPoolData &p = d.poolDataP[i];
        p.allocMapInode = inodeNum;
        p.poolStatus = PoolBeingAdded;
        if (p.subblocksPerAllocMapBlock > 0)
          subblocks = p.subblocksPerAllocMapBlock;
      }
      err = makeReservedFile(sgP, inodeFileP, allocP, inodeNum, subblocks, [&](LLOpenFile *fP) {
        Errno e = SGAllocSet::allocFile(sgP, poolId, fP, tmplP);
        if (e != E_OK)
          eprtAllocMapFail(outFd, e);
        return e;
      });
      if (err == E_OK)
        err = clientGone(outFd);
      nPools++;
    }
    // The system pool is always in use: no pool at all is a descriptor
    // the create command could not have made.
    if (err == E_OK && nPools == 0)
      err = E_INVAL;
  }

  // The inode allocation map, the root directory, the ACL data file.
  if (err == E_OK)
  {
    err = makeReservedFile(sgP, inodeFileP, allocP, INODENUM_IALLOC_FILE, d.subblocksPerIAllocMapBlock,
                           [&](LLOpenFile *fP) {
                             Errno e = SGInodeMap::allocFile(d, fP, tmplP);
                             if (e != E_OK)
                               eprtAllocMapFail(outFd, e);
                             return e;
                           });
    if (err == E_OK)
      err = clientGone(outFd);
  }
  if (err == E_OK)
  {
    err = makeReservedFile(sgP, inodeFileP, allocP, INODENUM_ROOT_DIR, d.subblocksPerDirBlock,
                           [&](LLOpenFile *fP) {
                             Errno e = PVXInitRootDir(sgP, *fP, tmplP);
                             if (e != E_OK)
                               eprtSpecialFileFail(3, outFd, e);
                             return e;
                           });
    if (err == E_OK)
      err = clientGone(outFd);
  }
  if (err == E_OK)
  {
    err = makeReservedFile(sgP, inodeFileP, allocP, INODENUM_ACLDATA_FILE, d.subblocksPerFullBlock,
                           [&](LLOpenFile *fP) {
                             Errno e = AclDataFile::initFile(sgP, fP, tmplP);
                             if (e != E_OK)
                               eprtSpecialFileFail(4, outFd, e);
                             return e;
                           });
    if (err == E_OK)
      err = clientGone(outFd);
  }

  // The recovery logs.
  if (err == E_OK)
    err = createLogs(sgP, descP, inodeFileP, allocP, nLogs, tmplP, outFd);
  if (err == E_OK)
  {
    d.logDataVersion = 1;
    d.maxLogGroupNum = d.nLogDataItems > 0 ? d.logDataP[d.nLogDataItems - 1].logGroupNum : 0;
    d.filesetMetadataFileInode = nextReserved;
    err = ConstructFilesetMetadataFile(nextReserved, sgP, inodeFileP, allocP, 0, tmplP);
  }
  if (err == E_OK)
  {
    d.xAttrFileInode = INODENUM_XATTR_FILE;
    err = makeReservedFile(sgP, inodeFileP, allocP, INODENUM_XATTR_FILE, xattrSubblocks,
                           [](LLOpenFile *) { return E_OK; });
    if (err == E_OK)
      err = clientGone(outFd);
  }
  delete inodeFileP;
  delete tmplP;
  return err;
}

Errno PVXBuildAllocMaps(FileSystem *fsP, StripeGroup *sgP, LLAllocMap *allocP, int outFd)
{
  say(outFd, MsgClearingInodeMap, "Clearing Inode Allocation Map\n");
  SGInodeMap *imapP = fsP->inodeMapP;
  SGAllocSet *setP = sgP->allocSetP.get();
  if (imapP == nullptr || setP == nullptr)
    return E_INVAL;
  Errno err = imapP->formatIAlloc(formatFirstUserInode(sgP->sgDesc));
  if (err != E_OK)
    return err;
  say(outFd, MsgClearingBlockMap, "Clearing Block Allocation Map\n");
  err = setP->format(allocP, outFd);
  Errno e = clientGone(outFd);
  if (err == E_OK)
    err = e;
  e = imapP->flushIAlloc();
  if (err == E_OK)
    err = e;
  e = clientGone(outFd);
  return err != E_OK ? err : e;
}

Errno PVXFormat(StripeGroup *sgP, int outFd)
{
  StripeGroupDesc &d = sgP->sgDesc;
  Errno err = E_OK;
  const int sps = d.sectorsPerSubblock;
  // The create command's parameters, checked before any count is made
  // from them: replication an address can hold, nodes a file system can
  // have.
  if (d.nDiskDataItems <= 0 || sps <= 0 || d.subblockSize <= 0 || d.subblocksPerFullBlock <= 0 ||
      d.defaultMetadataReplicas < 1 || d.defaultMetadataReplicas > RepDiskAddr::MAX_REPLICAS || d.nNodes < 1 ||
      d.nNodes > MaxNodesPerFormat)
    return E_INVAL;
  LLAllocMap *allocP = new (std::nothrow) LLAllocMap(sgP, d.nDiskDataItems, d.subblocksPerFullBlock, sps, &err);
  if (allocP == nullptr)
    return E_NOMEM;
  int64_t totalBytes = 0;
  int metaDisks = 0;
  int32_t nInodeBlocks = 0;
  int nLogs = formatLogCount(d);
  bool printFailure = false;
  if (err == E_OK)
  {
    for (int i = 0; i < d.nDiskDataItems; i++)
    {
      const SGDiskData *dP = d.diskDataPP[i];
      if (dP == nullptr)
        continue;
      int64_t first = (static_cast<int64_t>(dP->inode0Sector) + d.sectorsPerInode + sps - 1) / sps;
      int64_t last = dP->nSectors / sps - 1;
      allocP->setDiskExtents(i, first, last, static_cast<int32_t>(dP->alignSectors));
    }
  }
  for (int i = 0; i < formatPoolCount(d) && err == E_OK; i++)
  {
    if (!formatPoolInUse(d, i))
      continue;
    int64_t maxBlocks = 0;
    err = SGAllocSet::layoutAllocMap(sgP, formatPoolId(d, i), &maxBlocks);
    if (err == E_OK)
      PrintMaxDiskSize(outFd, sgP, formatPoolId(d, i), maxBlocks * d.subblocksPerFullBlock * d.subblockSize);
  }
  // The maximum the command asked for: the inode map's layout raises the
  // descriptor's to the inodes it lays out, against which no count of
  // logs could ever be too many.
  const int32_t askedMaxInodes = d.maxInodes;
  if (err == E_OK)
  {
    for (int i = 0; i < d.nDiskDataItems; i++)
    {
      const SGDiskData *dP = d.diskDataPP[i];
      if (dP == nullptr)
        continue;
      if (dP->holdsMetadata && dP->status != NotInUse)
        metaDisks++;
      totalBytes += dP->nSectors / sps * d.subblockSize;
    }
    err = SGInodeMap::layoutIAllocMap(d.nNodes, d.nDiskDataItems, metaDisks, totalBytes, d.avgFileSize, d.maxInodes,
                                      d.subblocksPerFullBlock, d.subblockSize, d.inodeSize, 1, &d, &nInodeBlocks);
    if (err == E_OK)
    {
      // The added reserved range lies below every user inode: the
      // maximum the layout chose counts user files, on top of it.
      d.maxInodes = static_cast<int32_t>(
          std::min<int64_t>(static_cast<int64_t>(d.maxInodes) + FormatAddReservedInodes, 0x7FFFFFFF));
      Direct::dformat(&d);
      d.calcActiveInodesPerISegment();
      err = d.calcStripeGroupParms2(0);
      // One inode-allocation segment, in 4 KiB units of whole sectors.
      int64_t ss = sectorSizeOrDefault(d.sectorSize);
      int64_t segBytes = SGInodeMap::calcBytesPerSegment(d.imapLayout.nBitsPerSegment);
      d.imapSegmentPages = static_cast<int32_t>(((segBytes + ss - 1) / ss * ss + 4095) / 4096);
    }
    if (err != E_OK)
      (void)printErrnoMsg(outFd, err, sgP);
  }
  // Enough failure groups for the replication asked for.
  if (err == E_OK)
  {
    for (int i = 0; i < formatPoolCount(d) && err == E_OK; i++)
    {
      bool dataPool = d.curFmtVersion > 900 && d.poolDataP != nullptr
                          ? formatPoolInUse(d, i) && d.poolDataP[i].nDataDisks > 0
                          : i == 0;
      int fgs = d.curFmtVersion > 900 && d.poolDataP != nullptr ? d.poolDataP[i].nDataFGs : d.nDataFailureGroups;
      if (dataPool && fgs < d.defaultDataReplicas)
      {
        tooFewFailureGroups(outFd, "-r");
        err = E_INVAL;
      }
    }
  }
  if (err == E_OK)
  {
    int fgs = d.curFmtVersion > 900 && d.poolDataP != nullptr ? d.poolDataP[0].nMetadataFGs
                                                               : d.nMetadataFailureGroups;
    if (fgs < d.defaultMetadataReplicas)
    {
      tooFewFailureGroups(outFd, "-m");
      err = E_INVAL;
    }
  }
  if (err == E_OK && !(nLogs + 14 < (askedMaxInodes > 0 ? askedMaxInodes : d.maxInodes)))
  {
    (void)eprintf(outFd, FormatMsgSet, MsgTooFewInodes,
                  "Unable to allocate sufficient inodes for file system metadata.\n\tIncrease the value for %s "
                  "and try again.\n",
                  "-N");
    err = E_NOSPC;
  }
  if (err == E_OK)
  {
    int nBlocks = 0;
    int64_t dataBytes = 0;
    err = LogFile::layoutLogFile(sgP, d.logFileSize, &nBlocks, &dataBytes);
    if (err != E_OK || dataBytes <= 0 || dataBytes > 0x7FFFFFFF)
    {
      if (err == E_OK)
        err = E_INVAL;
      eprtLogFileFail(outFd, err);
    }
    else
      d.logFileSize = static_cast<int32_t>(dataBytes);
  }
  if (err == E_OK)
  {
    auto *items = static_cast<SGLogData *>(malloc(sizeof(SGLogData) * static_cast<size_t>(nLogs)));
    if (items == nullptr)
    {
      err = E_NOMEM;
      (void)printErrnoMsg(outFd, err, sgP);
    }
    else
    {
      for (int i = 0; i < nLogs; i++)
      {
        items[i] = SGLogData{};
        items[i].logGroupNum = -1;
        items[i].da = *DiskAddr96::invalidDiskAddrP;
      }
      free(d.logDataP);
      d.logDataP = items;
      d.nLogDataItems = 0;
    }
  }
  if (err == E_OK)
    err = clientGone(outFd);
  if (err == E_OK)
  {
    err = CreateReservedFiles(sgP, &d, nInodeBlocks, allocP, nLogs, outFd);
    printFailure = err != E_OK;
  }
  if (err == E_OK)
    err = clientGone(outFd);
  if (err == E_OK)
  {
    err = d.assignQuorums();
    if (err != E_OK)
      (void)printErrnoMsg(outFd, err, sgP);
  }
  if (err == E_OK)
  {
    d.userFilesUnbalanced = d.metaFilesUnbalanced = 1;
    d.userFilesIllReplicated = d.metaFilesIllReplicated = 1;
    d.userFilesExposed = d.metaFilesExposed = 1;
    err = clientGone(outFd);
  }
  if (err == E_OK)
  {
    sgP->formatted = 1;
    if (sgP->sgMgrDataP != nullptr)
      sgP->sgMgrDataP->status = sgRecovered;
    err = PVXOpenFS(sgP, OpenNoLog, 0, outFd);
    if (err != E_OK)
    {
      sgP->formatted = 0;
      printFailure = true;
    }
  }
  if (err == E_OK)
  {
    err = clientGone(outFd);
    if (err != E_OK)
    {
      delete allocP;
      return err;
    }
    FileSystem *fsP = sgP->fsP.get();
    LOGASSERT_TEXT(fsP != nullptr, "fsP != NULL");
    err = PVXBuildAllocMaps(fsP, sgP, allocP, outFd);
    if (err != E_OK)
    {
      sgP->formatted = 0;
      if (PagePoolP != nullptr)
        PagePoolP->updateMountList(fsP, 0, 1);
      FileSystem::deleteFileSystem(fsP);
      sgP->fsP = nullptr;
      printFailure = true;
    }
  }
  if (printFailure)
    (void)eprintf(outFd, FormatMsgSet, MsgFormatFailed, "Unable to complete lowlevel format for %s\n",
                  sgP->getFullName());
  delete allocP;
  return err;
}
