// The quota manager's start: the enabled types from the mount options,
// the quota files of dropped types made ordinary again, the manager made
// and each enabled type's file opened or created and loaded (see
// QuotaMgr.h).
#include <string.h>

#include <new>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/textParse.h"
#include "qx/fs/Create.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/PVXMount.h"
#include "qx/fs/PVXOpen.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/SetQXfattr.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/fs/quota/QuotaRecord.h"
#include "qx/fs/xvfsHandlers.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/MBRemapParms.h"

namespace {

const int KOpenCreateWrite = 0x3;
// A regular file without permission bits.
const uint32_t QuotaFileMode = 0x8000;
const uint32_t PermissionBits = 0x1FF;
const uint32_t ModeFlag2000000 = 0x2000000;
// A fileset quota inode below this names no file.
const int32_t FirstFilesetQuotaInode = 5;

FileUID rootDir()
{
  FileUID root = FileUID::anyGeneration(RootDirInode);
  root.gen.set(RootDirGen);
  return root;
}

// The inode of ino locked xw with change applied, marked dirty and
// written: a missing inode (2) is not an error.
template <class F>
Errno changeQuotaInode(StripeGroup *sgP, int32_t ino, F change, bool *lockFailedP)
{
  *lockFailedP = false;
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgP, FileUID::anyGeneration(ino), 0, lm_xw, &ofP, nullptr, 0);
  if (err != E_OK)
  {
    *lockFailedP = true;
    return err;
  }
  FileMetadata &m = ofP->metadata;
  err = m.getInode(GenNum(0xFFFFFFFFu), 0x20, nullptr);
  if (err == E_OK && m.isInodeValid() && change(m))
  {
    m.setInodeDirtyAndVerify(1);
    const ByteRange whole = {0, ~0ULL};
    err = m.flushFile(0, whole, nullptr, nullptr, nullptr);
  }
  op.relAllLocks();
  return err == E_NOENT ? E_OK : err;
}

bool setInodeStatus(FileMetadata &m, int from, int to)
{
  if (m.getInodeStatus() != from)
    return false;
  IB_status.set(m.inode.statusLevel, static_cast<unsigned>(to));
  return true;
}

void panicWith(StripeGroup *sgP, Errno err)
{
  sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
}

}  // namespace

Errno RemoveDeinstalledQuotaFiles(StripeGroup *sgP, unsigned enabled[MAXQUOTAS])
{
  for (int t = 0; t < MAXQUOTAS; t++)
    enabled[t] = 0;
  char value[256];
  const char *optsP = sgP->mountOptionsP.get();
  if (optsP != nullptr && strstr(optsP, "quota=") != nullptr)
  {
    (void)parseOptions(optsP, "quota", value, sizeof value);
    enabled[USRQUOTA] = strstr(value, "userquota") != nullptr;
    enabled[GRPQUOTA] = strstr(value, "groupquota") != nullptr;
    enabled[FILESETQUOTA] =
        strstr(value, "filesetquota") != nullptr && sgP->sgDesc.curFmtVersion >= FilesetQuotaFormatVersion;
    if (!enabled[USRQUOTA] && !enabled[GRPQUOTA] && !enabled[FILESETQUOTA])
    {
      panicWith(sgP, E_INVAL);
      return E_INVAL;
    }
  }
  Errno err = E_OK;
  bool changed = false;
  for (int t = 0; t < MAXQUOTAS && err == E_OK; t++)
  {
    int32_t *slotP = quotaDescSlot(sgP, t);
    const int32_t ino = *slotP;
    if (ino == -1 || enabled[t])
      continue;
    *slotP = -1;
    sgP->quotaInodeNums[t] = -1;
    changed = true;
    if (ino == 0 || (t == FILESETQUOTA && ino < FirstFilesetQuotaInode))
      continue;
    bool lockFailed = false;
    err = changeQuotaInode(
        sgP, ino, [](FileMetadata &m) { return setInodeStatus(m, INODE_RESERVED, INODE_USERFILE); }, &lockFailed);
    if (lockFailed)
      err = E_OK;
  }
  if (err == E_OK && changed)
    err = sgServices.writeSGDescAndBcast(sgP, 0);
  if (err != E_OK)
    panicWith(sgP, err);
  return err;
}

Errno ProcessQuotas(StripeGroup *sgP, const unsigned enabled[MAXQUOTAS])
{
  // Replacement files are named only by the quota check command, which
  // is not part of this daemon yet: nothing to install.
  if (!sgP->quMgrP.isNull())
    return E_ALREADY_REGISTERED;
  Errno err = E_OK;
  QuotaMgr *mgrP = new (std::nothrow) QuotaMgr(sgP, &err);
  if (mgrP == nullptr)
    return E_NOMEM;
  if (err != E_OK)
  {
    delete mgrP;
    return err;
  }
  sgP->quMgrP = mgrP;
  err = mgrP->startQuotaServer(enabled);
  if (err == E_OK)
    return E_OK;
  sgP->quMgrP = nullptr;
  mgrP->DeleteOpenInstances();
  delete mgrP;
  if (err == E_PANIC)
    return err;
  (void)LOGSPECIFIC(ELOG_KIND_SPECIFIC, BRIX_QUOTA, logGetTag(),
                    "Quota server initialization failed.  Error code %d.  Volume %64s.  Sense Data %s", err,
                    sgP->getName(), "Quota server initialization failed.");
  return E_OK;
}

Errno QuotaMgr::startQuotaServer(const unsigned enabled[MAXQUOTAS])
{
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    if (!enabled[t])
    {
      quotaOn[t] = 0;
      continue;
    }
    quotaInstalled[t] = 1;
    Errno err = startQuotas(t);
    if (err != E_OK)
    {
      panicWith(sgP, err);
      return err;
    }
  }
  return E_OK;
}

Errno QuotaMgr::createQuotaFile(int type, bool *existedP, bool *createdP)
{
  ext_cred_t cred{};
  FileUID id;
  unsigned existed = 0;
  Errno err = PVXCreate(sgP, rootDir(), quotaFileName(type), KOpenCreateWrite, &cred, INODE_USERFILE, QuotaFileMode,
                        0, 0, &id, nullptr, nullptr, 0, 0, &existed);
  if (err != E_OK)
    return err;
  *existedP = existed != 0;
  *createdP = existed == 0;
  if (existed != 0)
  {
    bool lockFailed = false;
    err = changeQuotaInode(
        sgP, id.inodeNum,
        [](FileMetadata &m) {
          if ((m.inode.mode & PermissionBits) == 0)
            return false;
          m.inode.mode = (m.inode.mode & ~PermissionBits) | ModeFlag2000000;
          m.setTimes(FileMetadata::ST_ctime, nullptr);
          return true;
        },
        &lockFailed);
  }
  if (err == E_OK)
  {
    *quotaDescSlot(sgP, type) = id.inodeNum;
    err = openQuotaFile(type);
  }
  if (err == E_OK && *createdP)
  {
    const StripeGroupDesc &d = sgP->sgDesc;
    QXfattrChange c{QX_CHANGE_REPLICATION, 0, d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas,
                    d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas, nullptr};
    qxfattrReasonCodeInfo rc{};
    err = PVXSetQXfattr(oiQFP[type], c, &cred, &rc);
  }
  return err;
}

Errno QuotaMgr::writeRootOfEmptyFile(int type)
{
  QuotaEntry root(0, static_cast<int32_t>(RootQuotaPosition), 0, 0, 0, 0, 0, 0, 0, 0, DefaultQuotaGracePeriod,
                  DefaultQuotaGracePeriod, RESERVED_ENTRY);
  // A quirk kept from the format's writers: every type's periods start
  // over, not only this one's.
  for (int t = 0; t < MAXQUOTAS; t++)
    blockGracePeriod[t] = inodeGracePeriod[t] = DefaultQuotaGracePeriod;
  root.acquireMutex();
  Errno err = WriteEntry(type, &root, true);
  root.releaseMutex();
  return err;
}

Errno QuotaMgr::loadOne(int type, int64_t i, const DiskQuotaInfo &rec, bool *repairP, bool *endP)
{
  QuotaHashTab *tabP = entryTab[type];
  QuotaEntry *entryP = new (std::nothrow) QuotaEntry(static_cast<uint32_t>(lastRecordPos[type] + 1), rec);
  if (entryP == nullptr)
    return E_NOMEM;
  if (i == 0 && rec.quotaId != 0)
  {
    (void)cprintf(1, QuotaMsgSet, 181, "The root quota entry is not found in its assigned record\n");
    if (QuotaEntry *rootP = tabP->findAndHold(0, 0); rootP != nullptr)
      tabP->relHold(rootP);
    else
    {
      QuotaEntry *newRootP = new (std::nothrow)
          QuotaEntry(0, static_cast<int32_t>(RootQuotaPosition), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, RESERVED_ENTRY);
      if (newRootP == nullptr)
      {
        delete entryP;
        return E_NOMEM;
      }
      newRootP->entryType = ROOT_ENTRY_DEFAULT_OFF;
      newRootP->flags |= QUOTA_FLAG_MODIFIED;
      (void)tabP->insert(newRootP, 0, 0);
      lastRecordPos[type]++;
      entryP->positionInFile = lastRecordPos[type] + 1;
      *repairP = true;
    }
  }
  else if (rec.quotaId == 0)
  {
    if (QuotaEntry *rootP = tabP->findAndHold(0, 0); rootP != nullptr)
    {
      // A second id 0: the empty record that ends the valid part.
      tabP->relHold(rootP);
      delete entryP;
      *endP = true;
      return E_OK;
    }
    quotaOn[type] = (rec.flags & QUOTA_FLAG_OFF) == 0;
    defaultQuotaOn[type] = (rec.flags & QUOTA_FLAG_DEFAULT_ON) != 0;
    entryP->flags = static_cast<uint16_t>(entryP->flags | rec.flags);
  }
  if (*repairP)
    entryP->flags |= QUOTA_FLAG_MODIFIED;
  if (QuotaEntry *prevP = tabP->findAndHold(entryP->quotaId, 0); prevP != nullptr)
  {
    // An id recorded twice: the later record's values at the earlier
    // record; every record behind moves down by one at the next sync.
    prevP->acquireMutex();
    const int64_t keepPos = prevP->positionInFile;
    const int32_t keepHolds = prevP->refCount;
    *prevP = *entryP;
    prevP->positionInFile = keepPos;
    prevP->refCount = keepHolds;
    prevP->flags |= QUOTA_FLAG_MODIFIED;
    prevP->releaseMutex();
    tabP->relHold(prevP);
    lastRecordPos[type]--;
    *repairP = true;
    delete entryP;
  }
  else
  {
    const Errno err = tabP->insert(entryP, 0, 0);
    LOGASSERT_TEXT(err != E_INVAL, "err != E_INVAL");
  }
  lastRecordPos[type]++;
  return E_OK;
}

Errno QuotaMgr::loadRecords(int type, uint64_t nRecords, bool *repairP)
{
  for (uint64_t i = 0; i < nRecords; i++)
  {
    DiskQuotaInfo rec{};
    Errno err = readQuotaFile(type, static_cast<int64_t>(i), &rec, true);
    if (err != E_OK)
      return err;
    bool end = false;
    err = loadOne(type, static_cast<int64_t>(i), rec, repairP, &end);
    if (err != E_OK || end)
      return err;
  }
  return E_OK;
}

Errno QuotaMgr::finishType(int type)
{
  QuotaEntry *rootP = entryTab[type]->findAndHold(0, 0);
  LOGASSERT_TEXT(rootP != nullptr, "rootquotaP != NULL");
  if (RootQuotaEntryP[type] == nullptr)
    RootQuotaEntryP[type] = rootP;
  blockGracePeriod[type] = rootP->blockGraceTime != 0 ? rootP->blockGraceTime : DefaultQuotaGracePeriod;
  inodeGracePeriod[type] = rootP->inodeGraceTime != 0 ? rootP->inodeGraceTime : DefaultQuotaGracePeriod;
  entryTab[type]->relHold(rootP);
  for (QuotaEntry *e = entryTab[type]->get_first_entry_and_hold(); e != nullptr;)
  {
    e->acquireMutex();
    e->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
    e->releaseMutex();
    const uint32_t id = e->quotaId;
    entryTab[type]->relHold(e);
    e = entryTab[type]->get_next_entry_and_hold(id);
  }
  return E_OK;
}

Errno QuotaMgr::startQuotas(int type)
{
  bool existed = false, created = false, opened = false, descChanged = false;
  const int32_t ino = *quotaDescSlot(sgP, type);
  Errno err = E_OK;
  if (ino != 0 && ino != -1)
    err = openQuotaFile(type);
  else
  {
    err = createQuotaFile(type, &existed, &created);
    descChanged = err == E_OK || *quotaDescSlot(sgP, type) != ino;
  }
  opened = err == E_OK;
  OpenFile *fP = opened ? oiQFP[type]->ofP.get() : nullptr;
  LOGASSERT_TEXT(!opened || fP != nullptr, "oiP->ofP != NULL");
  bool repair = false, inodeChanged = created;
  uint64_t nRecords = 0;
  if (err == E_OK)
  {
    sgP->quotaInodeNums[type] = static_cast<int32_t>(fP->getInodeNum());
    nRecords = fP->GetNumRecords();
    if (nRecords == 0 && (err = writeRootOfEmptyFile(type)) == E_OK)
      nRecords = 1;
  }
  if (err == E_OK && existed)
  {
    DiskQuotaInfo rec{};
    if (readQuotaFile(type, 0, &rec, true) != E_OK)
    {
      (void)cprintf(1, QuotaMsgSet, 183,
                    "While creating quota files, file\n%s with no valid quota information was found in the root "
                    "directory.\nPlease remove files with reserved quota file names (e.g. user.quota)\nwithout "
                    "valid quota information from the root directory by:\n- mounting the file system without "
                    "quotas,\n- removing the files, and \n- remounting the file system with quotas to recreate new "
                    "quota files.\nTo use quota file names other than the reserved names, use the\nbxcheckquota "
                    "command.\n",
                    quotaFileName(type));
      err = E_INVAL;
    }
    else
      (void)cprintf(1, QuotaMsgSet, 184,
                    "While creating quota files, \nfile %s containing quota information was found in the root "
                    "directory. \nThis file will be used as %s quota file.\n",
                    quotaFileName(type), quotaTypeLabel(type));
  }
  if (err == E_OK)
    err = loadRecords(type, nRecords, &repair);
  if (err == E_OK)
    err = finishType(type);
  if (err == E_OK)
  {
    bool lockFailed = false;
    bool changedNow = false;
    err = changeQuotaInode(
        sgP, static_cast<int32_t>(fP->getInodeNum()),
        [&](FileMetadata &m) { return changedNow = setInodeStatus(m, INODE_USERFILE, INODE_RESERVED); },
        &lockFailed);
    inodeChanged = inodeChanged || changedNow;
  }
  if (err == E_OK && (repair || inodeChanged))
  {
    err = SyncQuotaMgr(false);
    if (err == E_OK)
      err = writeEmptyRecord(type, lastRecordPos[type] + 1);
    if (err == E_OK)
      err = oiQFP[type]->FlushRecord(lastRecordPos[type] + 1);
  }
  if (err == E_OK && descChanged)
    err = sgServices.writeSGDescAndBcast(sgP, 0);
  if (err != E_OK)
  {
    undoStart(type, opened, created);
    // The descriptor names what it named before this start.
    *quotaDescSlot(sgP, type) = ino;
  }
  return err;
}

void QuotaMgr::undoStart(int type, bool opened, bool created)
{
  RootQuotaEntryP[type] = nullptr;
  entryTab[type]->DeleteAllEntries();
  if (opened)
    (void)closeQuotaFile(type);
  if (created)
  {
    // No longer named a quota file, so that the remove takes it.
    *quotaDescSlot(sgP, type) = -1;
    ext_cred_t cred{};
    FileUID target = FileUID::anyGeneration(-1);
    (void)PVXRemove(sgP, rootDir(), quotaFileName(type), &target, 0, 1, &cred);
  }
  sgP->quotaInodeNums[type] = -1;
  for (int t = 0; t < type; t++)
    (void)closeQuotaFile(t);
  // Nothing of this start is left to write back.
  clean = 1;
}

namespace {

const int KOpenRead = 1;

// One named file checked as a quota file of the type and made a reserved
// file: its inode number in *inoP.  The messages say what is wrong with
// it.
Errno installOne(StripeGroup *sgP, int type, const char *name, int32_t *inoP)
{
  // Only a name in the root directory itself.
  FileUID id;
  Errno err = strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0
                  ? E_NOENT
                  : lookupFile(rootDir(), name, sgP, &id);
  if (err == E_NOENT)
    (void)cprintf(1, QuotaMsgSet, 187, "File supplied to the command does not exist in the root directory.\n");
  if (err != E_OK)
    return err;
  OpenInstance *oiP = nullptr;
  err = PVXOpen(sgP, &id, KOpenRead, 0, nullptr, nullptr, &oiP, 0, static_cast<int32_t>(QuotaRecordSize), 1);
  if (err != E_OK)
    return err;
  OpenFile *fP = oiP->ofP.get();
  const int status = fP->metadata.getInodeStatus();
  char disk[QuotaRecordSize];
  Errno readErr = (fP->metadata.getMode() & 0xF000) != 0x8000 ? E_FBIG
                                                              : oiP->readRecord(0, QuotaRecordSize, disk, nullptr);
  if (readErr == E_OK && quotaRecordReadCheck(disk, nullptr) != E_OK)
    readErr = E_VALIDATE;
  const int32_t ino = static_cast<int32_t>(fP->getInodeNum());
  err = PVXClose(oiP, 0);
  if (readErr == E_FBIG || readErr == E_VALIDATE || readErr == E_INVAL)
  {
    (void)cprintf(1, QuotaMsgSet, 186, "The supplied file does not contain quota information.\n");
    return E_INVAL;
  }
  if (readErr != E_OK)
    return readErr;
  if (err != E_OK)
    return err;
  if (status == INODE_USERFILE)
  {
    bool lockFailed = false;
    err = changeQuotaInode(
        sgP, ino, [](FileMetadata &m) { return setInodeStatus(m, INODE_USERFILE, INODE_RESERVED); }, &lockFailed);
    if (err != E_OK)
      return err;
  }
  else if (status != INODE_RESERVED)
  {
    (void)cprintf(1, QuotaMsgSet, 186, "The supplied file does not contain quota information.\n");
    return E_INVAL;
  }
  *inoP = ino;
  return E_OK;
}

}  // namespace

Errno ReplaceQuotaFiles(StripeGroup *sgP, const unsigned enabled[MAXQUOTAS], const char *const names[MAXQUOTAS])
{
  int32_t inodes[MAXQUOTAS] = {-1, -1, -1};
  bool any = false;
  for (int t = 0; t < MAXQUOTAS; t++)
  {
    if (names[t] == nullptr || names[t][0] == '\0')
      continue;
    if (!enabled[t])
    {
      (void)cprintf(1, QuotaMsgSet, 185,
                    "The quota command was requested to process quotas for a type\n(user, group, or fileset) which "
                    "is not enabled.\n");
      continue;
    }
    Errno err = installOne(sgP, t, names[t], &inodes[t]);
    if (err != E_OK)
      return err;
    any = true;
  }
  if (!any)
    return E_OK;
  // The descriptor changes only once every named file has passed.
  for (int t = 0; t < MAXQUOTAS; t++)
    if (inodes[t] != -1)
    {
      *quotaDescSlot(sgP, t) = inodes[t];
      sgP->quotaInodeNums[t] = inodes[t];
    }
  return sgServices.writeSGDescAndBcast(sgP, 0);
}
