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
#include "qx/cfgmgr/SGMgr.h"
#include "qx/disk/Disk.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileMapped.h"
#include "qx/fs/FileUID.h"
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

// A use of the file system `name` of the kind given, or null.
StripeGroup *useByName(const char *name, int kind, Errno *errP = nullptr)
{
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroupByName(&sgP, name, kind, nullptr, -1);
  if (err == E_OK && sgP == nullptr)
    err = E_NOENT;
  if (errP != nullptr)
    *errP = err;
  return err == E_OK ? sgP : nullptr;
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
  StripeGroup *sgP = useByName(name, SG_USE_WAIT_CLEANUP);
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
  if (sscanf(after, " %128s", name) != 1)
  {
    dprintf("missing or invalid parameters.\n");
    return kNotHandled;
  }
  Errno err = E_OK;
  StripeGroup *sgP = useByName(name, SG_USE_WAIT_CLEANUP, &err);
  if (sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found (err %d).\n", name, err);
    return kNotHandled;
  }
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
  Errno err = E_OK;
  StripeGroup *sgP = useByName(name, SG_USE_WAIT_CLEANUP, &err);
  if (sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found (err %d).\n", name, err);
    return 0;
  }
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
  StripeGroup *sgP = useByName(name, 0);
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
  StripeGroup *sgP = useByName(name, SG_USE_WAIT_CLEANUP);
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
  StripeGroup *sgP = useByName(name, SG_USE_WAIT_CLEANUP);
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
  StripeGroup *sgP = useByName(name, SG_USE_WAIT_CLEANUP);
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
