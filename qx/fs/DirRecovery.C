// The directory and file-inode log records and their replay
// (DirRecovery.h).  The replay writes the logged bytes at the logged
// places, so applying a record twice changes nothing; everything a record
// says is checked before it is used.
#include "qx/fs/DirRecovery.h"

#include <string.h>

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/Direct.h"
#include "qx/fs/format/Inode.h"
#include "qx/tasking/ConfigSettings.h"

const DirLogFormat DirLogFormats[DirLogFormatCount] = {
    {DirEntryInsertLogRecInum32, "dir entry insert inum32", "r24r222ggv", DirRoutineEntry, 5},
    {DirEntryInsertLogRecInum64, "dir entry insert inum64", "r28r222gggv", DirRoutineEntry, 5},
    {DirEntryDeleteLogRec, "dir entry delete", "r24r22", DirRoutineEntry, 5},
    {FileCreateLogRec, "file create", "r2iv", DirRoutineFileInode, 5},
    {FileNlinkLogRec, "file nlink change", "r282", DirRoutineFileInode, 5},
    {SnapFileNlinkLogRec, "snap file nlink change", "r28244444", DirRoutineFileInode, 5},
    {DirCreateLogRec, "dir create", "r2iv", DirRoutineFileInode, 5},
    {SymlinkCreateLogRec, "symlink create", "r2iv", DirRoutineFileInode, 5},
    {MknodCreateLogRec, "mknod create", "r2iv", DirRoutineFileInode, 5},
    {FileDestroyLogRec, "file destroy", "r28g", DirRoutineFileInode, 1},
    {DirInitLogRec, "dir init", "r24g4r", DirRoutineDirInit, 5},
};

const DirLogFormat *dirLogFormat(int type)
{
  for (const DirLogFormat &f : DirLogFormats)
    if (f.type == type)
      return &f;
  return nullptr;
}

// ---------------------------------------------------------------- name

Errno DirLogRecord::setName(const char *p, int n)
{
  // The writer logs the name rounded up to an even length, so it may
  // carry a NUL; the name ends at the first NUL.
  int nl = n <= 0 ? 0 : static_cast<int>(strnlen(p, static_cast<size_t>(n)));
  if (nl == 0 || nl > MAX_DIR_NAME)
    return E_INVAL;
  memcpy(name, p, static_cast<size_t>(nl));
  name[nl] = 0;
  nameLen = nl;
  return E_OK;
}

// ---------------------------------------------------------------- replay

namespace {

// Steps common to every record: a usable address in both passes, then in
// pass 2 only records the object has not been written since.  *applyP
// false: nothing more to do (result 0).
Errno replayPreamble(const DirReplayServices &svc, const DirLogRecord &rec, uint64_t lsn, int pass, bool *applyP)
{
  *applyP = false;
  if (!rec.addr.isOK())
    return E_VALIDATE;
  if (pass != 2)
    return E_OK;
  if (lsn <= svc.getDoneLsn(svc.ctx, rec.addr))
    return E_OK;
  *applyP = true;
  return E_OK;
}

// A view on a block the replay read; a bad header is reported.  A block
// marked damaged (by an earlier write of this replay, which may read it
// again) still takes the logged changes: the entries the log holds are
// then in it for the file system check, and its write judges it again.
Errno bindBlock(const DirReplayFs &fs, Direct *dP, char *dataP, int len, bool check)
{
  if (len <= 0)
    return E_INVAL;
  FileUID none;
  Errno err = dP->dinitContig(fs.dlP, nullptr, none, -1, dataP, len, 0, 0);
  if (err != E_OK)
    return err;
  dP->fmtVersion = fs.fmtVersion;
  if (check)
  {
    int rc = dP->isMarkedDamaged() ? dP->checkHeaderMinimal() : dP->checkHeader();
    if (rc != 0)
      return invalidDirBlock(fs.sgNameP, none, -1, dP->dhP, 0, rc, dP->mappedLen);
  }
  return E_OK;
}

// Directory blocks carry no LSN, so a block written after a record was
// logged is known by what it holds.  An insert is held when its entry (the
// same name and inode) starts at the logged place; it and a delete are
// superseded when their whole area lies in one free area other than the
// one the insert was taken from: a later delete merged it into more.
// Writing such a record again would roll the block back or cut its free
// area short, leaving a later change without its head or end tag; the
// records after it, if the log holds them, bring the block on from there.
bool blockHoldsRecord(const Direct &d, const DirLogRecord &rec, FileUID uid)
{
  int off = d.dlP->refToOffset(static_cast<DirEntryRef>(rec.start));
  int areaOff, areaLen;
  bool isFree;
  if (d.areaHolding(off, &areaOff, &areaLen, &isFree) != E_OK)
    return false;  // left to the replay form, which checks what it writes
  if (rec.type == DirEntryDeleteLogRec)
    return isFree && off + static_cast<int>(rec.rest) <= areaOff + areaLen;
  int need = d.entryLen(rec.nameLen) + static_cast<int>(rec.rest);
  if (isFree)
    return off + need <= areaOff + areaLen && (areaOff != off || areaLen != need);
  FileUID held = d.entryUid(off, 0);
  return areaOff == off && d.nameLenAt(off) == rec.nameLen &&
         memcmp(d.nameAt(off), rec.name, static_cast<size_t>(rec.nameLen)) == 0 && held.inodeNum == uid.inodeNum &&
         (held.gen.get() & 0xFFFF) == (uid.gen.get() & 0xFFFF);
}

Errno addIfReplicated(const DirReplayServices &svc, const DirLogRecord &rec, uint32_t inodeNum)
{
  if (rec.addr.nValidDiskAddrs > 1 && rec.inodeAddr.nValidDiskAddrs > 1)
    return svc.addInode(svc.ctx, inodeNum, rec.inodeAddr);
  return E_OK;
}

}  // namespace

Errno dirReplayEntry(const DirReplayFs &fs, const DirReplayServices &svc, const DirLogRecord &rec, uint64_t lsn,
                     int pass)
{
  LOGASSERT_TEXT(rec.type == DirEntryInsertLogRecInum32 || rec.type == DirEntryInsertLogRecInum64 ||
                     rec.type == DirEntryDeleteLogRec,
                 "recType == DirEntryInsertLogRecInum32 || recType == DirEntryInsertLogRecInum64 || recType == "
                 "DirEntryDeleteLogRec");
  bool apply;
  Errno err = replayPreamble(svc, rec, lsn, pass, &apply);
  if (err != E_OK || !apply)
    return err;
  char *dataP;
  int len;
  uint32_t dirInode = static_cast<uint32_t>(rec.dirInode);
  err = svc.getData(svc.ctx, rec.addr, rec.sectors, DirReadBlock, dirInode, &rec.inodeAddr, &dataP, &len);
  if (err != E_OK)
    return err;
  Direct d;
  err = bindBlock(fs, &d, dataP, len, true);
  if (err != E_OK)
    return err;
  if (rec.start < 0 || rec.start > 0xFFFF)
    return E_INVAL;
  DirEntryRef start = static_cast<DirEntryRef>(rec.start);
  const char *words = reinterpret_cast<const char *>(rec.inodeWord);
  FileUID uid;
  uid.inodeNum = static_cast<int32_t>(DirInodeNum::getInum(
      words, rec.type == DirEntryInsertLogRecInum32 ? DirEntryInodeNum32 : DirEntryInodeNum64));
  uid.gen = Be32(LoadBe32(&rec.genWord));
  uint32_t mode = DirInodeNum::getMode(words);
  bool isDelete = rec.type == DirEntryDeleteLogRec;
  // A record that does not fit the block is refused even when the block
  // holds what it says.
  err = isDelete ? d.checkReplayDelete(start, rec.rest) : d.checkReplayInsert(start, rec.rest, rec.name, uid, mode);
  if (err == E_OK && !blockHoldsRecord(d, rec, uid))
    err = isDelete ? d.ddelete(start, rec.rest)
                   : d.dinsert(start, rec.rest, rec.level, rec.name, uid, mode, DirInodeNum::isJunction(words) != 0);
  if (err != E_OK)
    return err;
  svc.makeBufDirty(svc.ctx, dataP);
  return addIfReplicated(svc, rec, dirInode);
}

int dirFirstBlockSize(const DirLayout *dlP, int subblockSize)
{
  int entry = dlP->deType == DirEntryInodeNum64 ? 18 : 14;
  entry = (entry + dlP->alignment - 1) & dlP->alignMask;
  int need = 32 + entry + (3 << dlP->hashTabType);
  int size = (need + subblockSize - 1) / subblockSize * subblockSize;
  return size > MAX_DIRBLOCK_SIZE ? MAX_DIRBLOCK_SIZE : size;
}

Errno dirReplayInit(const DirReplayFs &fs, const DirReplayServices &svc, const DirLogRecord &rec, uint64_t lsn,
                    int pass)
{
  LOGASSERT_TEXT(rec.type == DirInitLogRec, "recType == DirInitLogRec");
  bool apply;
  Errno err = replayPreamble(svc, rec, lsn, pass, &apply);
  if (err != E_OK || !apply)
    return err;
  if (fs.dlP->deType == DirEntryInodeNum32 && rec.dirInode > DirInum28Mask)
    return E_INVAL;
  char *dataP;
  int len;
  err = svc.getData(svc.ctx, rec.addr, rec.sectors, DirReadNewBlock, rec.newInode, &rec.inodeAddr, &dataP, &len);
  if (err != E_OK)
    return err;
  int size = dirFirstBlockSize(fs.dlP, fs.subblockSize);
  if (size > len || size > fs.dlP->dirBlockSize || size % fs.dlP->sectorSize != 0)
    return E_INVAL;
  Direct d;
  err = bindBlock(fs, &d, dataP, len, false);
  if (err != E_OK)
    return err;
  FileUID parent;
  parent.inodeNum = static_cast<int32_t>(rec.dirInode);
  parent.gen = Be32(LoadBe32(&rec.genWord));
  d.dmkdir(size, parent);
  svc.makeBufDirty(svc.ctx, dataP);
  return addIfReplicated(svc, rec, rec.newInode);
}

namespace {

// A block whose areas the log cannot account for: one error-log entry
// (DirErrInvalidBlock, the first replica's disk and sector, the damaged
// area's check result and offset) and a line on the console.
void reportDamagedBlock(const DirReplayFs &fs, const Direct &d, uint32_t dirInode, const RepDiskAddr &blockAddr)
{
  int off = 0;
  int rc = d.rebuildDamage(&off);
  DiskAddr96 da = blockAddr.nValidDiskAddrs > 0 ? blockAddr.extract(0) : DiskAddr96();
  uint64_t sector = da.getSector();
  (void)otherDirBlockErrors(fs.sgNameP, DirErrInvalidBlock, static_cast<int>(da.getDiskNum()), rc,
                            static_cast<int32_t>(dirInode), static_cast<int>(sector >> 32),
                            static_cast<int>(sector & 0xFFFFFFFFu), off);
  consprintf(stdout,
             "Log recovery: directory block %d:%llu of inode %u of %s is damaged (area at byte %d fails check %d, "
             "which no logged change explains); the directory answers EIO until the file system is checked.\n",
             da.getDiskNum(), static_cast<unsigned long long>(sector), dirInode,
             fs.sgNameP != nullptr ? fs.sgNameP : "the file system", off, rc);
}

}  // namespace

Errno dirBlockFlushHook(const DirReplayFs &fs, int reason, char *dataP, int len, Errno status, uint32_t dirInode,
                        const RepDiskAddr &blockAddr)
{
  if (reason != 0)
    return status;
  Direct d;
  Errno err = bindBlock(fs, &d, dataP, len, true);
  if (err != E_OK)
    return err;
  err = d.drebuild();
  if (err == E_OK)
  {
    int checkRc = d.check();
    LOGASSERT(checkRc == 0);
    return E_OK;
  }
  if (err != E_DIR_DAMAGED_AREA)
    return err;
  // The damage stays where it is: the block is written as the replay left
  // it, marked so that every read refuses it, and the replay goes on.
  reportDamagedBlock(fs, d, dirInode, blockAddr);
  d.markDamaged();
  return E_OK;
}

// ---------------------------------------------------------------- inodes

namespace {

// Fields of the inode image (Inode.h) the replay changes in place.
const int InodeStatusOff = offsetof(Inode, statusLevel);
const int InodeVersionOff = offsetof(Inode, objectVersion);
const int InodeMtimeOff = offsetof(Inode, mtimeSecs);
const int InodeMtimeNsOff = offsetof(Inode, mtimeNsecs);
const int InodeCtimeOff = offsetof(Inode, ctimeSecs);
const int InodeCtimeNsOff = offsetof(Inode, ctimeNsecs);
const int InodeGenerationOff = offsetof(Inode, generation);
const int InodeNlinkOff = offsetof(Inode, nlink);
const int InodeSnapIdOff = offsetof(Inode, fileModifiedSnapId);
const int InodeMaxDataReplicasOff = offsetof(Inode, maxDataReplicas);

// A (seconds, nanoseconds) pair with whole seconds carried out of the
// nanoseconds.
void putTime(char *inodeP, int secsOff, int nsecsOff, const uint32_t t[2])
{
  uint64_t sec = t[0] + t[1] / 1000000000u;
  StoreBe32(inodeP + secsOff, static_cast<uint32_t>(sec));
  StoreBe32(inodeP + nsecsOff, t[1] % 1000000000u);
}

void nullSlots(const DirReplayFs &fs, char *inodeP, int hdrLen)
{
  memset(inodeP + hdrLen, 0xFF, static_cast<size_t>(fs.nDiskAddrSlots) * fs.daSize);
}

}  // namespace

Errno dirReplayFileInode(const DirReplayFs &fs, const DirReplayServices &svc, const DirLogRecord &rec, uint64_t lsn,
                         int pass)
{
  bool known = rec.type == FileCreateLogRec || rec.type == FileNlinkLogRec || rec.type == DirCreateLogRec ||
               rec.type == SymlinkCreateLogRec || rec.type == MknodCreateLogRec || rec.type == FileDestroyLogRec ||
               rec.type == SnapFileNlinkLogRec;
  LOGASSERT_TEXT(known, "bad recType in RecoverFileInode");
  bool apply;
  Errno err = replayPreamble(svc, rec, lsn, pass, &apply);
  if (err != E_OK || !apply)
    return err;
  int hdrLen = fs.daSize == 12 ? Inode::headerLen96 : Inode::headerLen48;
  if (fs.inodeSize < hdrLen + fs.nDiskAddrSlots * fs.daSize)
    return E_INVAL;
  char *ip;
  int len;
  err = svc.getData(svc.ctx, rec.addr, rec.sectors, DirReadInode, 0, nullptr, &ip, &len);
  if (err != E_OK)
    return err;
  if (len < fs.inodeSize)
    return E_INVAL;

  uint64_t v = rec.objectVersion;
  uint64_t d = LoadBe64(ip + InodeVersionOff);
  if (d > v)
    return E_OK;
  if (d == v)
  {
    svc.makeBufDirty(svc.ctx, ip);
    return E_OK;
  }
  if (d + 1 != v)
  {
    if (AssertOnStructureError)
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0,
                      logAssertData("RecoverFileInode inodeP->objectVersion %d logInode.objectVersion %d",
                                    static_cast<int>(d), static_cast<int>(v)),
                      "RecoverFileInode bad objectVersion");
    return E_DIR_REPLAY_VERSION;
  }

  switch (rec.type)
  {
    case FileNlinkLogRec:
      StoreBe16(ip + InodeNlinkOff, static_cast<uint16_t>(rec.nlink));
      break;
    case SnapFileNlinkLogRec:
      StoreBe16(ip + InodeNlinkOff, static_cast<uint16_t>(rec.nlink));
      putTime(ip, InodeMtimeOff, InodeMtimeNsOff, rec.mtime);
      putTime(ip, InodeCtimeOff, InodeCtimeNsOff, rec.ctime);
      StoreBe32(ip + InodeSnapIdOff, rec.fileModifiedSnapId);
      break;
    case FileDestroyLogRec:
      memset(ip, 0, static_cast<size_t>(fs.inodeSize));
      memcpy(ip + InodeGenerationOff, &rec.genWord, 4);
      nullSlots(fs, ip, hdrLen);
      break;
    default:
    {
      // A create: the logged header over a cleared inode, then the
      // variable part.  Check everything before the first byte changes.
      if (rec.headerP == nullptr || rec.headerLen != hdrLen)
        return E_INVAL;
      int replicas = static_cast<unsigned char>(rec.headerP[InodeMaxDataReplicasOff]);
      RepDiskAddr da;
      bool haveDA = rec.type == DirCreateLogRec || (rec.type == SymlinkCreateLogRec && rec.varLen > 0);
      if (haveDA)
      {
        err = da.importDA(rec.varP, rec.varLen, fs.daSize, fs.otherOrder);
        if (err != E_OK)
          return err;
        if (replicas < 1 || replicas > fs.nDiskAddrSlots || replicas > RepDiskAddr::MAX_REPLICAS)
          return E_INVAL;
      }
      if (rec.type == MknodCreateLogRec && rec.varLen != 4)
        return E_INVAL;
      memset(ip, 0, static_cast<size_t>(fs.inodeSize));
      memcpy(ip, rec.headerP, static_cast<size_t>(hdrLen));
      if (IB_indirectionLevel.get(static_cast<uint8_t>(ip[InodeStatusOff])) != 0)
        nullSlots(fs, ip, hdrLen);
      if (haveDA && !da.putIntoArray(reinterpret_cast<DiskAddr96 *>(ip + hdrLen), 0, replicas, fs.daSize))
        return E_INVAL;
      if (rec.type == MknodCreateLogRec)
        memcpy(ip + hdrLen, rec.varP, 4);
      break;
    }
  }
  StoreBe64(ip + InodeVersionOff, v);
  Inode::seal(ip, fs.inodeSize);
  svc.makeBufDirty(svc.ctx, ip);
  return E_OK;
}
