// The debug command's file system test words: a file's buffers stolen, a
// file's open and mapped state asked, the recovery log wrapped, the SAN
// service's state, a disk's access time value (DebugTestCommand.h).  Each
// looks its file system up by name and ends the use before it returns.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/brixd/DebugCommand.h"
#include "qx/brixd/DebugTestCommand.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/disk/Disk.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileMapped.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/RepairFS.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tm/Conflict.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const int kNotHandled = debugCmdNotHandled;

const char *skipBlanks(const char *p)
{
  while (*p == ' ' || *p == '\t')
    p++;
  return p;
}

}  // namespace

// A typed name finds a file system; it never makes one.
StripeGroup *debugUseByName(const char *name, int kind, Errno *errP)
{
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroupByName(&sgP, name, kind & ~SG_USE_CREATE, nullptr, -1);
  if (err == E_OK && sgP == nullptr)
    err = E_NOENT;
  if (errP != nullptr)
    *errP = err;
  return err == E_OK ? sgP : nullptr;
}

StripeGroup *debugUseOrSayNotFound(const char *name)
{
  Errno err = E_OK;
  StripeGroup *sgP = debugUseByName(name, SG_USE_WAIT_CLEANUP, &err);
  if (sgP == nullptr)
    dprintf("stripe group \"%s\" not found (err %d).\n", name, err);
  return sgP;
}

namespace {

// " FS" scanned into name and a waiting use of it; null after saying the
// name is missing or the file system not found.
StripeGroup *useNamedOrSay(const char *after, char (&name)[129])
{
  if (sscanf(after, " %128s", name) != 1)
  {
    dprintf("missing or invalid parameters.\n");
    return nullptr;
  }
  return debugUseOrSayNotFound(name);
}

}  // namespace

// "stealbuf FS INODE LEVEL": every buffer of one file recycled at the
// level given.
int debugStealbufCommand(const char *, const char *after)
{
  char name[129] = "";
  int inode = 0, level = 0;
  if (sscanf(skipBlanks(after), "%128s %d %d", name, &inode, &level) != 3)
  {
    dprintf("missing stripe group name, inode number, or aggLevel\n");
    return kNotHandled;
  }
  StripeGroup *sgP = debugUseByName(name, SG_USE_WAIT_CLEANUP);
  if (sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", name);
    return kNotHandled;
  }
  dprintf("StealBuffersForTest returns %d.\n", StealBuffersForTest(sgP, FileUID::anyGeneration(inode), level));
  sgP->EndUse();
  return 0;
}

// "fopenquery FS INODE [open|mmap]": handled whatever happens.
int debugFopenqueryCommand(const char *, const char *after)
{
  (void)fileOpenQueryCommand(after);
  return 0;
}

// "wraplog FS": the log wrapped as a full log wraps it.
int debugWraplogCommand(const char *, const char *after)
{
  char name[129] = "";
  StripeGroup *sgP = useNamedOrSay(after, name);
  if (sgP == nullptr)
    return kNotHandled;
  LogFile *lfP = sgP->logFileP.get();
  int rc = 0;
  if (lfP == nullptr)
  {
    dprintf("no log file for SG \"%s\".\n", name);
    rc = kNotHandled;
  }
  else
  {
    lfP->mutex.acquire();
    (void)lfP->wrapLogInternal(LogFile::wrapWaiter, 0);
    lfP->mutex.release();
    dprintf("makeFreeLogSpace returned.\n");
  }
  sgP->EndUse();
  return rc;
}

// "fluxarActive FS": whether the SAN service is active for the file
// system here, and the manager's count of mounting nodes where it is.
int debugFluxarActiveCommand(const char *, const char *after)
{
  char name[256] = "";
  if (sscanf(after, " %255s", name) != 1)
  {
    dprintf("missing or invalid stripe group name.\n");
    return 0;
  }
  StripeGroup *sgP = debugUseOrSayNotFound(name);
  if (sgP == nullptr)
    return 0;
  if (sgP->logFileP.get() == nullptr)
    dprintf("no log file for SG \"%s\".\n", name);
  else
  {
    int count = 0;
    const Errno qerr = sgP->queryFluxarActive(&count);
    dprintf("\"%s\" fluxar active=%s (local), nActNodes %d, err %d\n", name,
            sgP->isFluxarActive() == 1 ? "true" : "false", count, qerr);
  }
  sgP->EndUse();
  return 0;
}

// "diskrelacc FS DISK VALUE": the disk's relAcctime value.
int debugDiskrelaccCommand(const char *text, const char *)
{
  char name[256] = "", disk[256] = "";
  int value = 0;
  if (sscanf(text, "%*s %255s %255s %d", name, disk, &value) != 3)
  {
    dprintf("Usage: test diskrelacc sgname diskname value\n");
    return 0;
  }
  StripeGroup *sgP = debugUseByName(name, 0);
  if (sgP == nullptr)
  {
    dprintf("filesystem \"%s\" not found.\n", name);
    return 0;
  }
  const int index = sgP->getDiskIndex(disk);
  Disk *diskP = sgP->getDisk(index);
  if (diskP == nullptr)
    dprintf("disk \"%s\" not found in filesystem \"%s\".\n", disk, name);
  else
    diskP->relAcctime = value;
  sgP->EndUse();
  return 0;
}

// "panic FS [CODE]": the file system panics here with error 777 and the
// reason code (999 when none).
int debugPanicCommand(const char *, const char *after)
{
  char name[129] = "";
  int used = 0;
  if (sscanf(skipBlanks(after), "%128s%n", name, &used) != 1)
    return kNotHandled;
  const char *rest = skipBlanks(skipBlanks(after) + used);
  int reason = 999;
  if (*rest != '\0')
  {
    char *end = nullptr;
    const long v = strtol(rest, &end, 10);
    if (end == rest || *skipBlanks(end) != '\0' || v < 0 || v > INT32_MAX)
    {
      dprintf("wrong arg \"%s\", must be integer error number.\n", rest);
      return kNotHandled;
    }
    reason = static_cast<int>(v);
  }
  StripeGroup *sgP = debugUseByName(name, SG_USE_WAIT_CLEANUP);
  if (sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", name);
    return kNotHandled;
  }
  sgP->SGPanic(__FILE__, __LINE__, 777, reason, -1);
  sgP->EndUse();
  return 0;
}

// "movemetainode FS INODE": a log file's inode moved elsewhere.
int debugMoveMetaInodeCommand(const char *, const char *after)
{
  char name[129] = "";
  int inode = 0;
  if (sscanf(skipBlanks(after), "%128s %d", name, &inode) != 2)
  {
    dprintf("missing stripe group name and/or inode number\n");
    return kNotHandled;
  }
  StripeGroup *sgP = debugUseByName(name, SG_USE_WAIT_CLEANUP);
  if (sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", name);
    return kNotHandled;
  }
  const Errno err = SGMgrData::moveMetaInodeP != nullptr ? SGMgrData::moveMetaInodeP(sgP, inode, 0) : KovaNotSupported();
  dprintf("moveMetaInode returns %d.\n", err);
  sgP->EndUse();
  return 0;
}

// "repairFile FS INODE": one file's repair with the flag 0x400 over every
// pool, as a restripe repairs it; the file system must be open here.
int debugRepairFileCommand(const char *, const char *after)
{
  const int whatToFix = 0x400;
  char name[129] = "";
  int inode = 0;
  if (sscanf(skipBlanks(after), "%128s %d", name, &inode) != 2 || inode < 0)
  {
    dprintf("missing stripe group name and/or inode number\n");
    return kNotHandled;
  }
  StripeGroup *sgP = debugUseByName(name, SG_USE_WAIT_CLEANUP);
  if (sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", name);
    return kNotHandled;
  }
  dprintf("calling PVXRepairFile, whatToFix 0x%x\n", whatToFix);
  SGPoolIdList pools, none;
  unsigned inodeFlagsOk = 1;
  Errno err = pools.addToList(AllPoolsId);
  if (err == E_OK)
    err = PVXRepairFile(sgP, &pools, &none, FileUID::anyGeneration(inode), whatToFix, nullptr, nullptr, &inodeFlagsOk,
                        nullptr);
  dprintf("PVXRepairFile returns %d, inodeFlagsOk %d\n", err, static_cast<int>(inodeFlagsOk));
  sgP->EndUse();
  return 0;
}

// "kxivo FS [SNAP:]INODE": the kernel forgets its node of the file.
int debugKxivoCommand(const char *, const char *after)
{
  char name[129] = "";
  int snap = 0, inode = 0;
  if (sscanf(after, " %128s %d:%d", name, &snap, &inode) != 3)
  {
    snap = 0;
    if (sscanf(after, " %128s %d", name, &inode) != 2)
    {
      dprintf("missing stripe group name and/or inode number\n");
      dprintf("  Usage: test kxivo sgname [snapid:]inodenum\n");
      return debugCmdQuiet;
    }
  }
  StripeGroup *sgP = debugUseByName(name, SG_USE_WAIT_CLEANUP);
  if (sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", name);
    return debugCmdQuiet;
  }
  const FileUID id = FileUID::anyGeneration(inode, snap);
  dprintf("kxInvalidateOSNode returns %d.\n", kxInvalidateOSNode(sgKernelForm(sgP), &id, 0x30003));
  sgP->EndUse();
  return 0;
}

// "readdesc DISK": the file system descriptor on one disk, read outside
// any file system and printed.
int debugReaddescCommand(const char *, const char *after)
{
  char name[129] = "";
  if (sscanf(after, " %128s", name) != 1)
  {
    dprintf("missing or invalid parameters.\n");
    return kNotHandled;
  }
  dprintf("reading descriptor from %s ...\n", name);
  Errno err = E_OK;
  Disk *diskP = new Disk(name, "disk", 512, nullptr, -1, &err, 0, ftUnknown);
  auto *descP = new StripeGroupDesc;
  if (diskP == nullptr || descP == nullptr)
    err = E_NOMEM;
  if (err == E_OK)
    err = diskP->devOpen(nullptr, DOPEN_QUIET, nullptr, nullptr, nullptr);
  if (err == E_OK)
  {
    diskP->diskSize = diskP->totalSectors;
    err = descP->readFromOneDisk(diskP, -1, nullptr);
  }
  if (err == E_OK)
    descP->dump(-1);
  else
    dprintf("error %d trying to read descriptor.\n", err);
  if (diskP != nullptr)
  {
    if (diskP->isOnline())
      (void)diskP->devClose(0, E_OK);
    delete diskP;
  }
  if (descP != nullptr)
  {
    descP->recycle();
    delete descP;
  }
  return 0;
}

namespace {

// The lock mode of its name: ro, rf, rs, wo or wf; -1 for another word.
int lockModeOf(const char *name)
{
  static const struct
  {
    const char *name;
    int mode;
  } kModes[] = {{"ro", lm_ro}, {"rf", lm_rf}, {"rs", lm_rs}, {"wo", lm_wo}, {"wf", lm_wf}};
  for (const auto &m : kModes)
    if (strcmp(name, m.name) == 0)
      return m.mode;
  return -1;
}

// The file system, inode and mode of a lock-file form; false, said, when
// they are not all there or the mode is none of the five.
bool lockFileArgs(const char *after, char (&name)[129], int *inodeP, int *modeP)
{
  char mode[16] = "";
  if (sscanf(after, " %128s %d %15s", name, inodeP, mode) != 3)
  {
    dprintf("usage: lockfile sgName inodeNum lm.\n");
    return false;
  }
  *modeP = lockModeOf(mode);
  if (*modeP < 0)
  {
    dprintf("invalid lock mode '%s' (must be ro, rf, rs, wo, or wf).\n", mode);
    return false;
  }
  return true;
}

// The locks "lockfile" left held, so that "unlockfile" gives back only one
// of them: a typed mode the file does not hold must never reach the lock.
// Slots are claimed and cleared by compare-and-swap.
struct HeldLock
{
  uint32_t uid[2];
  int32_t inode;
  int32_t asked;    // the mode lockfile was given
  int32_t granted;  // the mode its lock holds
  int32_t state;  // 0 free, 1 being filled or cleared, 2 held
};
HeldLock heldLocks[64];

bool rememberLock(const StripeGroup *sgP, int inode, int asked, int granted)
{
  for (HeldLock &h : heldLocks)
  {
    int32_t free = 0;
    if (!__atomic_compare_exchange_n(&h.state, &free, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      continue;
    h.uid[0] = sgP->sgUid.word[0];
    h.uid[1] = sgP->sgUid.word[1];
    h.inode = inode;
    h.asked = asked;
    h.granted = granted;
    __atomic_store_n(&h.state, 2, __ATOMIC_RELEASE);
    return true;
  }
  return false;
}

// The mode held, in *grantedP, of a lock lockfile took in mode `asked`.
bool forgetLock(const StripeGroup *sgP, int inode, int asked, int *grantedP)
{
  for (HeldLock &h : heldLocks)
  {
    int32_t held = 2;
    if (!__atomic_compare_exchange_n(&h.state, &held, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      continue;
    if (h.uid[0] == sgP->sgUid.word[0] && h.uid[1] == sgP->sgUid.word[1] && h.inode == inode && h.asked == asked)
    {
      *grantedP = h.granted;
      __atomic_store_n(&h.state, 0, __ATOMIC_RELEASE);
      return true;
    }
    __atomic_store_n(&h.state, 2, __ATOMIC_RELEASE);
  }
  return false;
}

}  // namespace

// "lockfile FS INODE MODE": the file locked, and left locked until
// "unlockfile" gives the lock back.
int debugLockfileCommand(const char *, const char *after)
{
  char name[129] = "";
  int inode = 0, mode = 0;
  if (!lockFileArgs(after, name, &inode, &mode))
    return 0;
  StripeGroup *sgP = debugUseOrSayNotFound(name);
  if (sgP == nullptr)
    return 0;
  OpenFile *ofP = nullptr;
  int got = lm_nl;
  Errno err = sgP->fsP.get() == nullptr ? 19 : LockFile(&ofP, sgP, FileUID::anyGeneration(inode), 0, mode, &got, nullptr, 0);
  dprintf("LockFile returned lock rc %d ofP 0x%lX lm %d\n", err, reinterpret_cast<unsigned long>(ofP), got);
  if (err == E_OK && ofP != nullptr && !rememberLock(sgP, inode, mode, got))
  {
    // No room to remember it: given back at once rather than left
    // where no unlock could reach it.
    dprintf("too many files locked by lockfile; lock given back\n");
    ofP->inodeLk.unlock_pelix(ofP, got);
  }
  sgP->EndUse();
  return 0;
}

// "unlockfile FS INODE MODE": the lock "lockfile" left, given back.
int debugUnlockfileCommand(const char *, const char *after)
{
  char name[129] = "";
  int inode = 0, mode = 0;
  if (!lockFileArgs(after, name, &inode, &mode))
    return 0;
  StripeGroup *sgP = debugUseOrSayNotFound(name);
  if (sgP == nullptr)
    return 0;
  int granted = lm_nl;
  if (!forgetLock(sgP, inode, mode, &granted))
  {
    dprintf("inode %d holds no lock in mode %d from lockfile.\n", inode, mode);
    sgP->EndUse();
    return 0;
  }
  const GlobalFS *g = gblFS();
  SharedHashTab *htP = g != nullptr ? g->OpenFileHTP.get() : nullptr;
  CacheObj *cP = nullptr;
  const ObjKey key{{sgP->sgUid.word[0], sgP->sgUid.word[1], static_cast<uint32_t>(inode), 0}};
  Errno err = htP == nullptr ? E_NOENT : htP->lookupAndHold(&cP, key, sgP, 0);
  if (err != E_OK || cP == nullptr)
  {
    dprintf("inode %d not found (err %d).\n", inode, err != E_OK ? err : E_NOENT);
    (void)rememberLock(sgP, inode, mode, granted);
  }
  else
  {
    auto *ofP = static_cast<OpenFile *>(cP);
    ofP->mutex.release();
    dprintf("Unlocking file @0x%lX\n", reinterpret_cast<unsigned long>(ofP));
    ofP->inodeLk.unlock_pelix(ofP, granted);
    ofP->mutex.acquire();
    ofP->cacheObjReleM();
  }
  sgP->EndUse();
  return 0;
}

// "sgcmd FS CMD": "reinitialloc" rebuilds the inode allocation map here
// and on the other mounting nodes; other commands only show the lookup.
int debugSgcmdCommand(const char *, const char *after)
{
  char name[129] = "", cmd[129] = "";
  const int got = sscanf(after, " %128s %128s", name, cmd);
  if (got < 2)
  {
    dprintf("missing or invalid parameters. %d parameters out of 2\n", got < 0 ? 0 : got);
    dprintf("  Usage: test sgcmd sgName cmd\n");
    dprintf("          ... reinitialloc\n");
    return kNotHandled;
  }
  StripeGroup *sgP = debugUseByName(name, 0);
  if (sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", name);
    return 0;
  }
  dprintf("sg %s found, cmd %s sgP 0x%lX\n", name, cmd, reinterpret_cast<unsigned long>(sgP));
  if (strcmp(cmd, "reinitialloc") == 0)
  {
    const SGPoolIdList none;
    const Errno err = reinitAllocMaps(sgP, 2, &none);
    if (err != E_OK)
      dprintf("reinitAllocMaps returns %d.\n", err);
  }
  sgP->EndUse();
  return 0;
}

// "traverse FS": every cached object of the file system that holds a
// token, with its lock object and the object's type.  A scratch file
// entry takes a compacted file while it is looked at.
int debugTraverseCommand(const char *, const char *after)
{
  char name[129] = "";
  StripeGroup *sgP = useNamedOrSay(after, name);
  if (sgP == nullptr)
    return kNotHandled;
  TokenClass *tcP = sgP->tokenDomainP.get();
  if (tcP == nullptr)
  {
    dprintf("no token class for SG \"%s\".\n", name);
    sgP->EndUse();
    return kNotHandled;
  }
  dprintf("SharedHashTabTraversal begin ...\n");
  SharedHashTab *filesP = SharedHashTab::tableOf(objClassFile);
  CacheObj *spareP = filesP != nullptr ? filesP->new_entry() : nullptr;
  if (filesP != nullptr && spareP == nullptr)
    dprintf("no memory for the scratch file.\n");
  else
  {
    SharedHashTabTraversal tr(tcP);
    CacheObj *cP = nullptr;
    void *tokenP = nullptr;
    uint64_t cursor = 0;
    while (tr.nextTokenP(&cP, &tokenP, &cursor, spareP) == E_OK)
      dprintf("  CacheObj 0x%lX tokenP 0x%lX type %s\n", reinterpret_cast<unsigned long>(cP),
              reinterpret_cast<unsigned long>(tokenP), tr.objType < objTypeMax ? ObjTypeNameTab[tr.objType] : "?");
  }
  if (spareP != nullptr)
    filesP->delete_entry(spareP);
  dprintf("SharedHashTabTraversal end ...\n");
  sgP->EndUse();
  return 0;
}

// "steal FS [SNAP:]INODE [statcache]": one file taken out of the cache at
// once, kept in the stat cache when the third word begins with s.
int debugStealCommand(const char *, const char *after)
{
  char name[129] = "", third[16] = "";
  int snap = 0, inode = 0;
  if (sscanf(after, " %128s %d:%d %15s", name, &snap, &inode, third) < 3)
  {
    snap = 0;
    third[0] = '\0';
    if (sscanf(after, " %128s %d %15s", name, &inode, third) < 2)
    {
      dprintf("missing stripe group name and/or inode number\n");
      dprintf("  Usage: test steal sgname [snapid:]inodenum [statcache]\n");
      return debugCmdQuiet;
    }
  }
  if (inode < 0 || snap < 0)
  {
    dprintf("missing stripe group name and/or inode number\n");
    dprintf("  Usage: test steal sgname [snapid:]inodenum [statcache]\n");
    return debugCmdQuiet;
  }
  StripeGroup *sgP = debugUseByName(name, SG_USE_WAIT_CLEANUP);
  if (sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", name);
    return debugCmdQuiet;
  }
  const int toStatCache = third[0] == 's' ? 1 : 0;
  dprintf("StealOpenFile returns %d.\n", StealOpenFileForTest(sgP, FileUID::anyGeneration(inode, snap), toStatCache));
  sgP->EndUse();
  return 0;
}
