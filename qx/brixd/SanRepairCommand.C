// The SAN repair command, code 42 (`runQXSanRepair`): files that SAN
// clients left with blocks allocated beyond their size (hyper-allocated)
// or with more full blocks than their size needs are found by one pass
// over the inodes through an inode cache, reported, and repaired by
// default (-n only reports; -f also ends the SAN holds of the other
// files; -i scans one inode).  Each file is repaired on its metanode
// (repairSanFile).
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>

#include "qx/brixd/brixd.h"
#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/Console.h"
#include "qx/fs/DaemonJobCmd.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/SanRepairFile.h"
#include "qx/pfsck/InodeCache.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"

namespace {

// The active file system's file of an inode as the scan read it.
FileUID activeFileId(int ino, const Inode &ip)
{
  FileUID id;
  id.inodeNum = ino;
  id.gen = ip.generation.gen;
  id.snapId = 0;
  id.filesetId = -1;
  return id;
}

const int CmdSanRepair = 42;
const int SanRepairMsgSet = 53;
const Errno E_COMMAND_GONE = 50;
const Errno E_ALREADY_RUNNING = 56;
const int WaitForCleanup = 1;
// The fileset metadata file is passed over from this format on.
const int FilesetFileFormatVersion = 902;

// The run's flags.
enum : unsigned
{
  SR_CHECK_ONLY = 0x1,
  SR_VERBOSE = 0x2,
  SR_REPAIR = 0x4,
  SR_ONE_INODE = 0x20,
  SR_FORCE = 0x40,
};

struct scanInode_par
{
  unsigned flags = 0;
  int inode = -1;
};

void usageQXSanRepair(int sock, const char *prog)
{
  (void)eprintf(sock, SanRepairMsgSet, 1, "Usage: %s Device [-n|-f]\n", prog);
}

// One run of the command on one file system.
class SanRepairRun
{
 public:
  SanRepairRun(StripeGroup *sgArgP, int sockArg) : sgP(sgArgP), sock(sockArg) { data.cmdHandle = sockArg; }
  ~SanRepairRun() { delete cacheP; }
  SanRepairRun(const SanRepairRun &) = delete;
  SanRepairRun &operator=(const SanRepairRun &) = delete;

  Errno init();
  Errno scanInodes(const scanInode_par &par);
  sanRepairData data;

 private:
  Errno scanOne(int ino, const Inode &ip);
  void repairOne(int ino, const Inode &ip, int16_t kind, const char *what);
  void progress(int ino, bool force);

  StripeGroup *sgP;
  int sock;
  unsigned flags = 0;
  InodeCache *cacheP = nullptr;
  int nInodes = 0;
  int nDisks = 0;
  int64_t blockSize = 0;
  int nHyper = 0, nInconsistent = 0, nRepaired = 0, nUnlocked = 0;
  time_t lastProgress = 0;
  int lastPct = -1;
};

Errno SanRepairRun::init()
{
  const StripeGroupDesc &d = sgP->sgDesc;
  nDisks = d.nDiskDataItems > 0 ? d.nDiskDataItems : 0;
  blockSize = static_cast<int64_t>(d.subblocksPerFullBlock) * d.sectorsPerSubblock *
              (d.sectorSize == -1 ? 512 : d.sectorSize);
  Errno err = E_OK;
  // The inode file of the file system mounted here; without a mount the
  // scan refuses to run.
  FileSystem *fsP = sgP->fsP.get();
  LLOpenFile *inodeFileP = fsP != nullptr ? fsP->inodeFileP : nullptr;
  cacheP = new (std::nothrow) InodeCache(nullptr, sgP, inodeFileP, 1, &err);
  if (cacheP == nullptr)
    return E_NOMEM;
  if (err != E_OK)
    return err;
  nInodes = d.nInodes;
  (void)cprintf(sock, SanRepairMsgSet, 7, "\"%s\" number of disks: %d, number of inodes: %d, blockSize %d\n",
                sgP->getName(), nDisks, nInodes, static_cast<int>(blockSize));
  return E_OK;
}

void SanRepairRun::progress(int ino, bool force)
{
  const time_t now = time(nullptr);
  if (nInodes <= 0 || (!force && now - lastProgress <= 9))
    return;
  const int pct = static_cast<int>(static_cast<int64_t>(ino) * 100 / nInodes);
  if (pct == lastPct)
    return;
  char when[CONSOLE_TIME_LEN];
  (void)cprintf(sock, SanRepairMsgSet, 3, "   %3d %% complete on %s\n", pct, consoleTime(when));
  lastPct = pct;
  lastProgress = now;
}

void SanRepairRun::repairOne(int ino, const Inode &ip, int16_t kind, const char *what)
{
  (void)cprintf(sock, SanRepairMsgSet, 8, "  Repairing %s inode %d...", what, ino);
  repairSanFileAns ans;
  Errno err = repairSanFile(sgP, activeFileId(ino, ip), kind, &ans);
  if (err == E_OK)
  {
    nRepaired++;
    (void)cprintf(sock, SanRepairMsgSet, 13, "repaired\n");
  }
  else
    (void)cprintf(sock, SanRepairMsgSet, 14, "err %d\n", err);
}

Errno SanRepairRun::scanOne(int ino, const Inode &ip)
{
  if (IB_status.get(ip.statusLevel) != INODE_USERFILE)
    return E_OK;
  const bool repairing = (flags & SR_REPAIR) != 0;
  const int64_t size = static_cast<int64_t>(ip.fileSize.get());
  const int64_t full = static_cast<int64_t>(ip.nFullBlocks.get());
  const int64_t sizeBlocks = blockSize > 0 ? (size + blockSize - 1) / blockSize : 0;
  if (IB_sanHyperAllocated.get(ip.summaryBits) != 0)
  {
    nHyper++;
    if (repairing)
      repairOne(ino, ip, SAN_REPAIR_HYPER, "hyper allocated");
    else
      (void)cprintf(sock, SanRepairMsgSet, 9, "  Fluxar hyper allocated inode %d\n", ino);
  }
  else if ((ip.mode.get() & 0xF000u) == 0x8000u && ip.currentDataReplicas == 1 && full != 0 && full > sizeBlocks)
  {
    nInconsistent++;
    if (repairing)
      repairOne(ino, ip, SAN_REPAIR_INCONSISTENT, "inconsistent");
    else
      (void)cprintf(sock, SanRepairMsgSet, 10,
                    "  Inconsistent file sizes, inode %d: nFullBlocks %lld, fileSize %lld (%lld blocks)\n", ino,
                    static_cast<long long>(full), static_cast<long long>(size), static_cast<long long>(sizeBlocks));
  }
  else if (flags & SR_FORCE)
  {
    repairSanFileAns ans;
    if (repairSanFile(sgP, activeFileId(ino, ip), SAN_REPAIR_UNLOCK, &ans) == E_OK &&
        ans.status == SAN_REPAIR_UNLOCKED)
    {
      nUnlocked++;
      (void)cprintf(sock, SanRepairMsgSet, 11, "  Revoked Fluxar lease for inode %d\n", ino);
    }
  }
  progress(ino, false);
  return E_OK;
}

bool passedOver(const StripeGroup *sgP, int ino)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  return ino <= 4 || d.isAllocMapInode(ino) ||
         (d.curFmtVersion >= FilesetFileFormatVersion && ino == d.filesetMetadataFileInode);
}

Errno SanRepairRun::scanInodes(const scanInode_par &par)
{
  flags = par.flags;
  if (sgP->fsP.get() == nullptr)
    return E_INVAL;
  Errno err = PVXOpenFS(sgP, OpenForMgmnt, 0, sock);
  if (err == E_OK)
    err = bcastWaitForReplicatedWritesAndFlushNewInodes(sgP);
  if (err != E_OK)
    return err;
  int first = 0, last = nInodes - 1;
  if ((flags & SR_ONE_INODE) && par.inode != -1)
  {
    if (par.inode >= nInodes)
    {
      (void)eprintf(sock, SanRepairMsgSet, 12, "     Error in repairing inode %d, error %d\n", par.inode, E_NOENT);
      return E_NOENT;
    }
    (void)cprintf(sock, SanRepairMsgSet, 18, "Repair one inode: %d\n", par.inode);
    first = last = par.inode;
  }
  else
    (void)cprintf(sock, SanRepairMsgSet, 2, "Scanning user file metadata...\n");
  if ((err = chk_for_client_term(sock)) != E_OK)
    return err;
  lastProgress = time(nullptr);
  for (int ino = first; ino <= last; ino++)
  {
    if (passedOver(sgP, ino))
      continue;
    if ((err = chk_for_client_term(sock)) != E_OK)
      return err;
    Errno readErr = E_OK;
    const Inode *ip = cacheP->getInode(ino, 0, 0, &readErr);
    if (ip == nullptr || (readErr != E_OK && readErr != E_BAD_REPLICA_SKIPPED))
    {
      err = readErr != E_OK ? readErr : E_IO;
      (void)cprintf(sock, SanRepairMsgSet, 12, "     Error in repairing inode %d, error %d\n", ino, err);
      return err;
    }
    // The image is copied: a repair reads other blocks through the cache.
    const Inode copy = *ip;
    (void)scanOne(ino, copy);
  }
  progress(last, false);
  if (nRepaired + nUnlocked > 0)
  {
    (void)cprintf(sock, SanRepairMsgSet, 19, "Waiting %d seconds for Fluxar data structure cleanup.\n", FluxarLease);
    Thread::delayFor(HiResTime(static_cast<uint32_t>(FluxarLease), 0), WaitForCleanup, "sanRepair wait for cleanup");
  }
  if (flags & SR_REPAIR)
    (void)cprintf(sock, SanRepairMsgSet, 15,
                  "\n   %d inodes:\n   %10d Fluxar hyper allocated\n   %10d inconsistent\n   %10d repaired\n"
                  "   %10d force unlocked\n",
                  nInodes, nHyper, nInconsistent, nRepaired, nUnlocked);
  else
    (void)cprintf(sock, SanRepairMsgSet, 16, "\n   %d inodes:\n   %10d Fluxar hyper allocated\n   %10d inconsistent\n",
                  nInodes, nHyper, nInconsistent);
  return E_OK;
}

Errno StartSanRepair(StripeGroup *sgP, int sock, const scanInode_par &par)
{
  auto *runP = new (std::nothrow) SanRepairRun(sgP, sock);
  if (runP == nullptr)
  {
    (void)cprintf(sock, SanRepairMsgSet, 6, "Could not allocate storage\n");
    return E_NOMEM;
  }
  Errno err = runP->init();
  if (err == E_OK)
  {
    unsigned anyMounts = 0;
    SGMgrData *mgrP = sgP->sgMgrDataP;
    err = mgrP->beginSanRepair(&anyMounts, &runP->data);
    if (err == E_OK && anyMounts)
    {
      const Errno lockErr = mgrP->acquireMgrMutex();
      const std::pair<int, int> n = lockErr == E_OK ? mgrP->mounts.getNByFlag(0x7) : std::pair<int, int>{0, 0};
      mgrP->releaseMgrMutex();
      if (n.second > 1)
        (void)cprintf(sock, SanRepairMsgSet, 5, "Warning: \"%s\" is mounted on %d node(s) and in use on %d node(s)\n",
                      sgP->getName(), n.first, n.second);
    }
    if (err == E_OK)
    {
      err = runP->scanInodes(par);
      mgrP->endSanRepair();
    }
  }
  if (err == E_ALREADY_RUNNING)
    (void)eprintf(sock, SanRepairMsgSet, 4, "bxsanrepairfs already in progress for \"%s\"\n", sgP->getName());
  delete runP;
  return err;
}

// The options from argv[2] on: 0 with *parP, or the printed refusal.
Errno parseOptions(int sock, int argc, char **argv, scanInode_par *parP)
{
  const char *prog = argv[0];
  unsigned seenV = 0, seenF = 0, seenN = 0, seenI = 0;
  parP->flags = SR_REPAIR;
  int i = 2;
  for (; i < argc && argv[i] != nullptr && argv[i][0] == '-'; i++)
  {
    const char *w = argv[i];
    Errno err = E_OK;
    switch (w[1])
    {
      case 'V':
      case 'v':
        err = dup_opt_chk(sock, &seenV, w, usageQXSanRepair, prog, -1);
        parP->flags |= SR_VERBOSE;
        break;
      case 'f':
        err = dup_opt_chk(sock, &seenF, w, usageQXSanRepair, prog, -1);
        parP->flags |= SR_FORCE;
        break;
      case 'n':
        err = dup_opt_chk(sock, &seenN, w, usageQXSanRepair, prog, -1);
        parP->flags = (parP->flags & ~SR_REPAIR) | SR_CHECK_ONLY;
        break;
      case 'i':
        err = dup_opt_chk(sock, &seenI, w, usageQXSanRepair, prog, argc - i);
        parP->flags |= SR_ONE_INODE;
        if (err == E_OK && (i + 1 >= argc ||
                            validate_and_cvt_int(sock, w, argv[++i], &parP->inode, 0, 1, 5, 2147483646, 1) != E_OK))
        {
          usageQXSanRepair(sock, prog);
          err = E_INVAL;
        }
        break;
      default:
        usageQXSanRepair(sock, prog);
        err = E_INVAL;
    }
    if (err != E_OK)
      return err;
  }
  if (parP->flags & SR_CHECK_ONLY)
    parP->flags &= ~SR_FORCE;
  if (i < argc && argv[i] != nullptr)
  {
    (void)printCLEM(sock, CLEM_BAD_OPTION, argv[i]);
    usageQXSanRepair(sock, prog);
    return E_INVAL;
  }
  return E_OK;
}

Errno runQXSanRepair(int sock, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 && argv[0] != nullptr ? argv[0] : "bxsanrepairfs";
  if (sgP == nullptr)
  {
    if (argc < 2)
      (void)printCLEM(sock, CLEM_NO_DEVICE);
    usageQXSanRepair(sock, prog);
    return 19;
  }
  if (sgP->sgDesc.nSGSnapItems != 0)
    return printErrnoMsg(sock, 109, sgP);
  scanInode_par par;
  Errno err = parseOptions(sock, argc, argv, &par);
  if (err != E_OK)
    return err;
  if ((err = getPermissionToRun(sgP, sock, RunReqQxsanrepairfs)) != E_OK)
    return err;
  err = PVXOpenFS(sgP, OpenForMgmnt, 0, sock);
  if (err == E_OK && sgP->sgDesc.EnableFluxar == 0)
  {
    (void)cprintf(sock, SanRepairMsgSet, 17, "\"%s\" is not Fluxar enabled.\n", sgP->getName());
    err = E_INVAL;
  }
  else if (err == E_OK)
    err = StartSanRepair(sgP, sock, par);
  relPermissionToRun(sgP, sock, RunReqQxsanrepairfs);
  return err;
}

}  // namespace

void registerSanRepairCommand()
{
  setCmdHandler(CmdSanRepair, daemonJobCmd<sgCmdHandler<runQXSanRepair>>);
}
