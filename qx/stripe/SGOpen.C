// Opening a stripe group on this node: its mount options (with the seed
// disks of "disks=" and the excluded-disk file), the descriptor read by
// quorum from the seeds, the device node, the name on the descriptor,
// and a Disk object opened for every disk of the descriptor, at most
// eight opens at a time; the disks that could not be opened are reported
// to the file system manager.
#include <errno.h>
#include <new>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/RepositoryQueries.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/textParse.h"
#include "qx/disk/Disk.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/stripe/SGOpen.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

const char *exclDiskFileDir = "/var/brix/gen";

namespace {

const int MaxSeeds = MAX_DISKS_PER_SG;
const int MaxExclNames = MAX_DISKS_PER_SG;
const int ExclLineLen = 1024;
const int DisksValueLen = 1024;
const int OptionsLen = 1024;
const int PathLen = 1024;
const int MaxOpensAtOnce = 8;
const MutexName DiskOpenCountMutexName = 62;  // "Disk open count"
const CondvarName DiskOpenCondName = 29;       // "Disk open"
const ThreadName OpenDiskThread = 59;          // "Open disk"
const int WaitSomeDiskOpens = 28 * 1024 + 7;
const int WaitAllDiskOpens = 28 * 1024 + 8;

bool isManager(StripeGroup *sgP)
{
  NodeAddr mgr = sgServices.getMgrAddr(sgP);
  return mgr != NodeAddr() && mgr == sgP->myAddr;
}

bool homeIsLocal(StripeGroup *sgP)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  return ccP == nullptr || ccP->clusterIdx == 0;
}

// The sector sizes a seed disk may be given: those a disk can be made
// with, and the disk layer transfers no less than 512 bytes a sector.
const int MinSeedSectorSize = 512;
const int MaxSeedSectorSize = 8192;

// The sector-size field of a disks= clause: decimal digits, up to its end
// or to a further colon (what follows that is not looked at), naming a
// power of two in the range above.  Signs, blanks, other text, and
// numbers out of range are refused rather than taken as some other size.
bool seedSectorSize(const char *field, int *sizeP)
{
  int64_t v = 0;
  const char *p = field;
  for (; *p >= '0' && *p <= '9'; p++)
  {
    v = v * 10 + (*p - '0');
    if (v > MaxSeedSectorSize)
      return false;
  }
  if (p == field || (*p != '\0' && *p != ':'))
    return false;
  if (v < MinSeedSectorSize || (v & (v - 1)) != 0)
    return false;
  *sizeP = static_cast<int>(v);
  return true;
}

}  // namespace

Errno parseMInfoForDisks(const char *options, ClusterConfiguration *, char *workBuf, int *nOutP,
                         StripeGroupDesc::SeedDiskInfo **seedsOutP, int msgDest)
{
  *nOutP = -1;
  *seedsOutP = nullptr;
  if (parseOptions(options, "disks", workBuf, DisksValueLen + 1) == nullptr)
  {
    (void)eprintf(msgDest, SGMsgSet, 51, "No disks= list found in mount options.\n");
    return E_INVAL;
  }
  if (workBuf[0] == '\0')
  {
    (void)eprintf(msgDest, SGMsgSet, 52, "No disks found in disks= list.\n");
    return E_INVAL;
  }
  char **clauses = static_cast<char **>(calloc(MaxSeeds, sizeof(char *)));
  if (clauses == nullptr)
  {
    (void)printErrnoMsg(msgDest, E_NOMEM, nullptr);
    return E_NOMEM;
  }
  int n = parseList(workBuf, ';', MaxSeeds, clauses);
  if (n <= 0)
  {
    free(clauses);
    (void)eprintf(msgDest, SGMsgSet, 52, "No disks found in disks= list.\n");
    return E_INVAL;
  }
  StripeGroupDesc::SeedDiskInfo *seeds =
    static_cast<StripeGroupDesc::SeedDiskInfo *>(calloc(static_cast<size_t>(n), sizeof(StripeGroupDesc::SeedDiskInfo)));
  if (seeds == nullptr)
  {
    free(clauses);
    (void)printErrnoMsg(msgDest, E_NOMEM, nullptr);
    return E_NOMEM;
  }
  for (int i = 0; i < n; i++)
  {
    char *fields[3] = {nullptr, nullptr, nullptr};
    int nf = parseList(clauses[i], ':', 3, fields);
    const char *name = nf >= 1 ? bypassDevPrefix(fields[0]) : nullptr;
    if (name == nullptr || name[0] == '\0')
    {
      free(clauses);
      free(seeds);
      (void)eprintf(msgDest, SGMsgSet, 53, "No disk name found in a clause of the disks= list.\n");
      return E_INVAL;
    }
    seeds[i].name = name;
    if (nf >= 2 && fields[1][0] != '\0')
      seeds[i].driverType = fields[1];
    else
      seeds[i].driverType = nsdClientOps.nsdLookup(name) ? "nsd" : "disk";
    seeds[i].sectorSize = DefaultSectorSize;
    if (nf >= 3 && fields[2][0] != '\0' && !seedSectorSize(fields[2], &seeds[i].sectorSize))
    {
      (void)eprintf(msgDest, SGMsgSet, 99,
                    "Sector size %s of disk %s in the disks= list is not a power of two from %d to %d.\n", fields[2],
                    name, MinSeedSectorSize, MaxSeedSectorSize);
      free(clauses);
      free(seeds);
      return E_INVAL;
    }
  }
  free(clauses);
  *nOutP = n;
  *seedsOutP = seeds;
  return E_OK;
}

Errno StripeGroup::setMountPoint(const char *path)
{
  char *copy = sgSharedCopy(path);
  if (copy == nullptr)
    return E_NOMEM;
  sgSharedFree(mountPointP.get());
  mountPointP = copy;
  return E_OK;
}

void StripeGroup::dropExclDiskList()
{
  sgSharedFree(exclBufP.get());
  exclBufP = nullptr;
  sgSharedFree(exclDisksPP.get());
  exclDisksPP = nullptr;
  nExclDisks = 0;
}

Errno StripeGroup::cacheExclDiskList(int msgDest)
{
  dropExclDiskList();
  char path[PathLen];
  snprintf(path, sizeof path, "%s/exclDiskFile.%s", exclDiskFileDir, getName());
  FILE *f = fopen(path, "r");
  if (f == nullptr)
  {
    if (errno == ENOENT)
      return E_OK;
    Errno err = KovaErrno(errno);
    (void)eprintf(msgDest, SGMsgSet, 95, "Error opening the exclusion disk file %s.\n", path);
    (void)printErrnoMsg(msgDest, err, this);
    return err;
  }
  char **names = static_cast<char **>(calloc(MaxExclNames, sizeof(char *)));
  Errno err = names == nullptr ? E_NOMEM : E_OK;
  int count = 0;
  size_t total = 0;
  char line[ExclLineLen];
  while (err == E_OK && count < MaxExclNames && fgets(line, sizeof line, f) != nullptr)
  {
    char *p = line + strspn(line, " \t\n");
    p[strcspn(p, "\t\n")] = '\0';
    if (p[0] == '\0' || p[0] == '#')
      continue;
    names[count] = strdup(p);
    if (names[count] == nullptr)
    {
      err = E_NOMEM;
      break;
    }
    total += strlen(p) + 1;
    count++;
  }
  fclose(f);
  if (err == E_OK && count > 0)
  {
    char *buf = static_cast<char *>(sgSharedAlloc(total));
    char **ptrs = static_cast<char **>(sgSharedAlloc(static_cast<size_t>(count) * sizeof(char *)));
    if (buf == nullptr || ptrs == nullptr)
    {
      sgSharedFree(buf);
      sgSharedFree(ptrs);
      err = E_NOMEM;
    }
    else
    {
      char *at = buf;
      for (int i = 0; i < count; i++)
      {
        size_t len = strlen(names[i]) + 1;
        memcpy(at, names[i], len);
        ptrs[i] = at;
        at += len;
      }
      exclBufP = buf;
      exclDisksPP = ptrs;
      nExclDisks = count;
    }
  }
  for (int i = 0; names != nullptr && i < count; i++)
    free(names[i]);
  free(names);
  if (err != E_OK)
    (void)printErrnoMsg(msgDest, err, this);
  return err;
}

Errno StripeGroup::cacheMountOptions(int msgDest, int skipMountPointCheck, int reload)
{
  char options[OptionsLen + 1] = {};
  char mountPoint[REPO_PATH_LEN] = {};
  bool fetched = false;
  if (reload || mountOptionsP.get() == nullptr || mountPointP.get() == nullptr)
  {
    Errno err = getEFOptions(getName(), OptionsLen, options, msgDest, skipMountPointCheck, mountPoint);
    if (err != E_OK)
      return err;
    fetched = true;
  }
  if (reload)
  {
    sgSharedFree(mountOptionsP.get());
    mountOptionsP = nullptr;
  }
  if (mountOptionsP.get() == nullptr)
  {
    char *copy = sgSharedCopy(options);
    if (copy == nullptr)
    {
      (void)printErrnoMsg(msgDest, E_NOMEM, this);
      return E_NOMEM;
    }
    mountOptionsP = copy;
    char value[OptionsLen + 1];
    if (parseOptions(copy, "exclDisks", value, sizeof value) != nullptr && strncmp(value, "yes", 3) == 0)
    {
      Errno err = cacheExclDiskList(msgDest);
      if (err != E_OK)
        return err;
    }
    else
      dropExclDiskList();
    if (useNsdServer == NsdAccessUnknown)
    {
      if (parseOptions(copy, "useNSDserver", value, sizeof value) == nullptr)
        useNsdServer = NsdAccessAsNeeded;
      else
        useNsdServer = Disk::dskAccessType2val(value);
    }
  }
  // The mount point fetched with the options is kept the first time too:
  // the manager's copy names it in the join answers and the mount
  // information the manager builds.
  if (fetched && (reload || (mountPointP.get() == nullptr && mountPoint[0] != '\0')))
    return setMountPoint(mountPoint);
  return E_OK;
}

Errno StripeGroup::readDesc(int readOption, int openFlags, int *resultP, int msgDest)
{
  if (isManager(this))
  {
    Errno err = cacheMountOptions(msgDest, 1, 0);
    if (err != E_OK)
      return err;
  }
  if (mountOptionsP.get() == nullptr)
    return E_NOTREADY;
  char *work = static_cast<char *>(malloc(DisksValueLen + 1));
  if (work == nullptr)
    return E_NOMEM;
  int n = -1;
  StripeGroupDesc::SeedDiskInfo *seeds = nullptr;
  Errno err = parseMInfoForDisks(mountOptionsP.get(), homeClusterP.get(), work, &n, &seeds, msgDest);
  if (err == E_OK)
    err = sgDesc.readSGDesc(n, seeds, this, static_cast<unsigned>(readOption), openFlags, resultP, msgDest);
  for (int s = 0; err == E_OK && s < n; s++)
  {
    bool found = false;
    for (int i = 0; i < sgDesc.nDiskDataItems && i < MAX_DISKS_PER_SG && !found; i++)
    {
      const SGDiskData *d = sgDesc.diskDataPP[i];
      found = d != nullptr && d->devNameHintP != nullptr && strcmp(d->devNameHintP, seeds[s].name) == 0;
    }
    if (!found)
      consprintf(stdout,
                 CatGets(SGMsgSet, 56,
                         "Disk %s listed in %s or local bxsdrfs file, not found in device %s. Run:\n"
                         "    bxcommon recoverfs %s\n"),
                 seeds[s].name, "/etc/fstab", getName(), getName());
  }
  free(seeds);
  free(work);
  return err;
}

// ---- Opening the disks

struct DiskInitArgs
{
  int diskIndex;
  StripeGroup *sgP;
  int *nRunningP;
  ThMutex *mutexP;
  ThCond *condP;
  char *name;
  char *driverType;
  int sectorSize;
  Errno result;
  int msgDest;
};

void StripeGroup::DoDiskInit(void *arg)
{
  DiskInitArgs *a = static_cast<DiskInitArgs *>(arg);
  StripeGroup *sgP = a->sgP;
  Disk *d = new Disk(a->name, a->driverType, a->sectorSize, sgP, a->diskIndex, &a->result, a->msgDest, ftUnknown);
  if (d == nullptr)
    a->result = E_NOMEM;
  else
  {
    d->setUpThenInitializeDiskHistograms(HistogramControls[1]);
    const SGDiskData *rec = sgP->sgDesc.diskDataPP[a->diskIndex];
    if (a->result == E_OK && rec->availability != DiskUnavailable)
      a->result = d->devOpen(sgP, DOPEN_READ_DESC, nullptr, nullptr, nullptr);
    if (d->notFormatted)
      d->diskSize = rec->nSectors;
    sgP->diskPP[a->diskIndex] = d;
  }
  a->mutexP->acquire();
  (*a->nRunningP)--;
  a->condP->signal();
  a->mutexP->release();
}

Errno StripeGroup::openSGDisks(int *nFailedP, int msgDest)
{
  ThMutex countMutex(DiskOpenCountMutexName);
  ThCond openCond(&countMutex, DiskOpenCondName);
  *nFailedP = 0;
  descMutex.acquire();
  int n = sgDesc.nDiskDataItems < 0 ? 0 : sgDesc.nDiskDataItems > MAX_DISKS_PER_SG ? MAX_DISKS_PER_SG
                                                                                     : sgDesc.nDiskDataItems;
  DiskInitArgs *items = new (std::nothrow) DiskInitArgs[n > 0 ? n : 1];
  if (items == nullptr)
  {
    descMutex.release();
    (void)printErrnoMsg(msgDest, E_NOMEM, this);
    return E_NOMEM;
  }
  for (int i = 0; i < n; i++)
  {
    items[i] = {};
    items[i].result = E_DISK_UNAVAIL;
  }
  int nRunning = 0;
  countMutex.acquire();
  for (int i = 0; i < n; i++)
  {
    const SGDiskData *rec = sgDesc.diskDataPP[i];
    if (diskPP[i].get() != nullptr || rec == nullptr || rec->status == NotInUse)
      continue;
    DiskInitArgs &a = items[i];
    a.diskIndex = i;
    a.sgP = this;
    a.nRunningP = &nRunning;
    a.mutexP = &countMutex;
    a.condP = &openCond;
    a.name = rec->devNameHintP;
    a.driverType = rec->driverTypeP;
    a.sectorSize = sgDesc.sectorSize;
    a.result = E_OK;
    a.msgDest = msgDest;
    if (a.name == nullptr || a.driverType == nullptr)
    {
      a.result = E_INVAL;
      continue;
    }
    nRunning++;
    if (newThread(OpenDiskThread, DoDiskInit, &a) == nullptr)
    {
      countMutex.release();
      DoDiskInit(&a);
      countMutex.acquire();
    }
    while (nRunning >= MaxOpensAtOnce)
      (void)openCond.wait(WaitSomeDiskOpens, "wait for some disk opens to complete");
  }
  while (nRunning > 0)
    (void)openCond.wait(WaitAllDiskOpens, "wait for all disk opens");
  countMutex.release();

  Errno result = E_OK;
  for (int i = 0; i < n && result == E_OK; i++)
  {
    const SGDiskData *rec = sgDesc.diskDataPP[i];
    if (rec == nullptr || rec->status == NotInUse || rec->availability == DiskUnavailable)
      continue;
    Disk *d = diskPP[i].get();
    switch (items[i].result)
    {
      case E_OK:
        LOGASSERT(isPanicked() || (d != nullptr && d->isOnline() && d->devOpenErr == E_OK));
        break;
      case E_NOMEM:
        SGPanic(__FILE__, __LINE__, 0, 0, 0);
        result = E_PANIC;
        break;
      case E_PANIC:
        result = E_PANIC;
        break;
      default:
        (*nFailedP)++;
        break;
    }
  }
  delete[] items;
  descMutex.release();
  return result;
}

Errno StripeGroup::markOfflineDisksUnavailable()
{
  int *indices = static_cast<int *>(calloc(MAX_DISKS_PER_SG, sizeof(int)));
  Errno *errs = static_cast<Errno *>(calloc(MAX_DISKS_PER_SG, sizeof(Errno)));
  if (indices == nullptr || errs == nullptr)
  {
    free(indices);
    free(errs);
    return E_NOMEM;
  }
  int count = 0;
  descMutex.acquire();
  for (int i = 0; i < sgDesc.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
  {
    const SGDiskData *rec = sgDesc.diskDataPP[i];
    Disk *d = diskPP[i].get();
    if (rec == nullptr || rec->status == NotInUse || rec->availability == DiskUnavailable ||
        (d != nullptr && d->isOnline()))
      continue;
    indices[count] = i;
    errs[count] = d != nullptr && d->devOpenErr != E_OK ? d->devOpenErr : E_NODEV;
    count++;
  }
  descMutex.release();
  Errno err = E_OK;
  if (count > 0)
  {
    err = SGDiskFailed(count, indices, errs);
    if (err != E_OK)
    {
      SGPanic(__FILE__, __LINE__, err, 0, 0);
      err = E_PANIC;
    }
  }
  free(indices);
  free(errs);
  return err;
}

// ---- Opening

Errno StripeGroup::openSG(int msgDest, int flags)
{
  openSGMutex.acquire();
  if (sgOpen)
  {
    openSGMutex.release();
    return E_OK;
  }
  Errno err = E_OK;
  int nFailed = 0;
  bool writeDesc = false;
  char path[PathLen];
  struct stat st;
  const char *devName = nullptr;

  if (!isManager(this) && !homeIsLocal(this))
    LOGASSERT(mountOptionsP.get() != nullptr);
  else if ((err = cacheMountOptions(msgDest, 1, 0)) != E_OK)
    goto out;

  if (sgDesc.curFmtVersion == 0)
  {
    if ((flags & OpenSGReadDesc) == 0)
    {
      (void)printErrnoMsg(msgDest, E_NOTREADY, this);
      err = E_NOTREADY;
      goto out;
    }
    if ((err = readDesc(0, flags, nullptr, msgDest)) != E_OK)
      goto out;
  }

  devName = localDevNameP.get();
  if (devName == nullptr)
  {
    if (!homeIsLocal(this))
    {
      ClusterConfiguration *ccP = homeClusterP.get();
      (void)eprintf(msgDest, SGMsgSet, 93, "No local device specified for %s in %s.\n", getName(),
                    ccP != nullptr && ccP->clusterName.get() != nullptr ? ccP->clusterName.get() : "");
      err = E_NODEV;
      goto out;
    }
    devName = getName();
  }
  if (strncmp(devName, "/dev/", 5) == 0)
    snprintf(path, sizeof path, "%s", devName);
  else
    snprintf(path, sizeof path, "/dev/%s", devName);
  if (stat(path, &st) != 0)
  {
    err = KovaErrno(errno);
    (void)eprintf(msgDest, SGMsgSet, 54, "Unable to find %s device.\n", path);
    (void)printErrnoMsg(msgDest, err, this);
    goto out;
  }
  if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode))
  {
    (void)eprintf(msgDest, SGMsgSet, 55, "%s must be a char or block special device.\n", path);
    err = E_NODEV;
    goto out;
  }
  devId[0] = static_cast<uint32_t>(st.st_rdev);
  devId[1] = static_cast<uint32_t>(static_cast<uint64_t>(st.st_rdev) >> 32);

  if (sgDesc.sgdNameP != nullptr)
  {
    if (isManager(this) && sgDesc.sgnameChgInProgress)
    {
      sgDesc.qxchfsVersion++;
      sgDesc.sgnameChgInProgress = 0;
      writeDesc = true;
      if (strcmp(getName(), sgDesc.sgdNameP) != 0)
      {
        TRACE_X(TRACE_disk, 1, 0x305C3710, "openSG: sgname in bxsdrfs %s, name on descriptor %s will change back\n",
                getName(), sgDesc.sgdNameP);
        char *copy = strdup(getName());
        if (copy == nullptr)
        {
          err = E_NOMEM;
          goto out;
        }
        free(sgDesc.sgdNameP);
        sgDesc.sgdNameP = copy;
      }
    }
    else if (strcmp(getName(), sgDesc.sgdNameP) != 0)
    {
      (void)eprintf(msgDest, SGMsgSet, 57, "File system name \"%s\" does not match descriptor \"%s\".\n", getName(),
                    sgDesc.sgdNameP);
      err = E_SGDESC_NOTFMT;
      goto out;
    }
  }

  formatted = 1;
  beingFormatted = 0;
  sgUid = sgDesc.uid;

  err = openSGDisks(&nFailed, msgDest);
  if (flags & OpenSGListUnavailable)
  {
    bool first = true;
    for (int i = 0; i < sgDesc.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
    {
      const SGDiskData *rec = sgDesc.diskDataPP[i];
      if (rec == nullptr || rec->status == NotInUse || rec->availability != DiskUnavailable)
        continue;
      if (first)
        (void)eprintf(msgDest, SGMsgSet, 11,
                      "Warning: mount detected unavailable disks. Use 'bxlsdisk %s' to see details.\n",
                      getFullName());
      first = false;
      (void)eprintf(msgDest, SGMsgSet, 96, "Unavailable disk: %s\n",
                    rec->devNameHintP != nullptr ? rec->devNameHintP : "");
    }
  }
  if (err != E_OK)
    goto out;

  if (!homeIsLocal(this))
  {
    char mountPoint[REPO_PATH_LEN] = {};
    if ((err = getEFMountPoint(path, msgDest, mountPoint)) != E_OK || (err = setMountPoint(mountPoint)) != E_OK)
      goto out;
  }
  dmapiEnabled = sgDesc.EnableDmapi && SharedSegmentBase != nullptr && shSeg()->dmapiEnable ? 1 : 0;
  sgOpen = 1;
  addPerfMonItems();
  fluxarEnabled = sgDesc.EnableFluxar;
  keepObject = 1;
  if (sgDesc.nDiskDataItems > 0)
    for (int i = 0; i < SG_N_FS_OP_COUNTERS; i++)
      fsOpCounters[i] = 0;
  if (writeDesc)
  {
    err = sgServices.writeSGDescAndBcast(this, 0);
    if (err != E_OK)
      TRACE_X(TRACE_disk, 1, 0x305C3711, "openSG: writing the descriptor back failed with %d\n", err);
  }
out:
  openSGMutex.release();
  if (err == E_OK && nFailed > 0 && (flags & OpenSGNoFailReport) == 0)
    return markOfflineDisksUnavailable();
  return err;
}

Errno StripeGroupCfg::useAndVerifyStripeGroup(StripeGroup **sgPP, const char *name, int msgDest, int flags)
{
  StripeGroup *sgP = nullptr;
  Errno err = useStripeGroupByName(&sgP, name, flags | SG_USE_CREATE, nullptr, -1);
  if (err != E_OK)
  {
    (void)printErrnoMsg(msgDest, err, nullptr);
    *sgPP = nullptr;
    return err;
  }
  *sgPP = sgP;
  if (!homeIsLocal(sgP))
    return E_OK;
  err = sgP->cacheMountOptions(msgDest, 1, 0);
  if (err != E_OK)
  {
    // The configuration program's output, when it gave any, has come
    // before and may not name the file system (a name it knows nothing of
    // is often answered with no text at all): the tool learns which name
    // failed and why.
    if (msgDest != -1)
    {
      (void)eprintf(msgDest, 1, 335, "An error occurred while executing command for %s:\n", name);
      (void)printErrnoMsg(msgDest, err, nullptr);
    }
    sgP->EndUse();
    *sgPP = nullptr;
    return err;
  }
  sgP->keepObject = 1;
  return E_OK;
}
