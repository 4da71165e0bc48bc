#include "qx/fs/CreateFS.h"
#include "qx/fs/PVXMount.h"
#include "qx/pmon/exporter/EventsExporterAnchor.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/textParse.h"
#include "qx/disk/Disk.h"
#include "qx/fs/DiskDescWork.h"
#include "qx/fs/DiskReportCmds.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/PVXFormat.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/ParsedDiskDescEntry.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const int MsgSet = CreateFSMsgSet;
const int E_USAGE = 216;
const int DefaultLogFileSize = 4194304;
const int MaxPools = 8;

// Once armed, the final descriptor write of a create fails as a write to
// too few disks does (218).
TriggerPoint createFSWriteDescFail("createFSWriteDescFail", "the create command's final descriptor write fails");

const char *baseName(const char *path)
{
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The option values; each also records that it was given.
struct CreateOptions
{
  int nNodes, avgFileSize, sectorSize, subblockSize, inodeSize, indirectSize, logFileSize;
  int metaReplicas, maxMetaReplicas, dataReplicas, maxDataReplicas, prefetchBuffers, ioWarnMs;
  int largeAddrs, verify, ioParallelism, tokenPrefetch, maxInodes, dmapi, lockSemantics, blockMapType, acl;
  int stripeChoice;
  const char *diskList;
  char *fetchedText;
};

enum OptKind : uint8_t
{
  OPT_DISKS,
  OPT_FILE,
  OPT_INT,
  OPT_YESNO,
  OPT_CHOICE,
};

struct OptionRow
{
  const char *name;
  OptKind kind;
  int CreateOptions::*field;
  unsigned suffix;
  int min, max;
  const char *choices[4];
  int values[4];
};

// -f's maximum is filled from maxblocksize at run time (max -1).
const OptionRow optionRows[] = {
  {"-d", OPT_DISKS, nullptr, 0, 0, 0, {}, {}},
  {"-F", OPT_FILE, nullptr, 0, 0, 0, {}, {}},
  {"-n", OPT_INT, &CreateOptions::nNodes, 0, 1, 4096, {}, {}},
  {"-a", OPT_INT, &CreateOptions::avgFileSize, 1, 0, 2147483647, {}, {}},
  {"-s", OPT_CHOICE, &CreateOptions::stripeChoice, 0, 0, 0, {"roundRobin"}, {3}},
  {"-l", OPT_INT, &CreateOptions::sectorSize, 1, 512, 32768, {}, {}},
  {"-f", OPT_INT, &CreateOptions::subblockSize, 1, 0, -1, {}, {}},
  {"-i", OPT_INT, &CreateOptions::inodeSize, 1, 0, 4096, {}, {}},
  {"-I", OPT_INT, &CreateOptions::indirectSize, 1, 512, 32768, {}, {}},
  {"-L", OPT_INT, &CreateOptions::logFileSize, 1, 262144, 16777216, {}, {}},
  {"-m", OPT_INT, &CreateOptions::metaReplicas, 0, 1, 8, {}, {}},
  {"-M", OPT_INT, &CreateOptions::maxMetaReplicas, 0, 1, 8, {}, {}},
  {"-r", OPT_INT, &CreateOptions::dataReplicas, 0, 1, 8, {}, {}},
  {"-R", OPT_INT, &CreateOptions::maxDataReplicas, 0, 1, 8, {}, {}},
  {"-p", OPT_INT, &CreateOptions::prefetchBuffers, 0, 0, 256, {}, {}},
  {"-w", OPT_INT, &CreateOptions::ioWarnMs, 0, 0, 2147483647, {}, {}},
  {"-u", OPT_YESNO, &CreateOptions::largeAddrs, 0, 0, 0, {}, {}},
  {"-v", OPT_YESNO, &CreateOptions::verify, 0, 0, 0, {}, {}},
  {"-c", OPT_INT, &CreateOptions::ioParallelism, 0, 0, 2, {}, {}},
  {"-x", OPT_INT, &CreateOptions::tokenPrefetch, 0, 0, 4, {}, {}},
  {"-N", OPT_INT, &CreateOptions::maxInodes, 1, 6, 2147483647, {}, {}},
  {"-z", OPT_YESNO, &CreateOptions::dmapi, 0, 0, 0, {}, {}},
  {"-D", OPT_CHOICE, &CreateOptions::lockSemantics, 0, 0, 0, {"posix", "nfs4"}, {0, 1}},
  {"-j", OPT_CHOICE, &CreateOptions::blockMapType, 0, 0, 0, {"scatter", "cluster"}, {0, 1}},
  {"-k", OPT_CHOICE, &CreateOptions::acl, 0, 0, 0, {"posix", "nfs4", "all"}, {1, 2, 2147483647}},
};
const int NOptions = sizeof optionRows / sizeof optionRows[0];

int rowIndex(const char *word)
{
  for (int i = 0; i < NOptions; i++)
    if (strcmp(word, optionRows[i].name) == 0)
      return i;
  return -1;
}

void defaults(CreateOptions *o)
{
  *o = {};
  o->nNodes = multiNode ? 8 : 1;
  o->avgFileSize = -1;
  o->sectorSize = -1;
  o->subblockSize = 8192;
  o->inodeSize = -1;
  o->indirectSize = -1;
  o->logFileSize = DefaultLogFileSize;
  o->metaReplicas = 1;
  o->maxMetaReplicas = 2;
  o->dataReplicas = 1;
  o->maxDataReplicas = 2;
  o->ioWarnMs = 500;
  o->largeAddrs = 1;
  o->verify = 1;
  o->ioParallelism = 1;
  o->maxInodes = -1;
  o->blockMapType = -1;
}

// Reads the options from argv[2] on; 216 or 22 after their messages.
Errno parseOptions(int argc, char **argv, int fd, int toolPid, CreateOptions *o, bool seen[])
{
  for (int i = 2; i < argc; i += 2)
  {
    int r = rowIndex(argv[i]);
    if (r < 0)
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, argv[i]);
      usageQXCRFS(fd, argv[0]);
      return E_USAGE;
    }
    const OptionRow &row = optionRows[r];
    unsigned seenWord = seen[r] ? 1 : 0;
    Errno err = dup_opt_chk(fd, &seenWord, row.name, usageQXCRFS, argv[0], argc - i);
    if (err != E_OK)
      return err;
    seen[r] = true;
    const char *value = argv[i + 1];
    if (row.kind == OPT_DISKS || row.kind == OPT_FILE)
    {
      // -d and -F exclude each other, and neither may be empty.
      bool other = seen[row.kind == OPT_DISKS ? rowIndex("-F") : rowIndex("-d")];
      if (other || value[0] == '\0')
      {
        (void)printCLEM(fd, CLEM_BAD_VALUE, "", row.name);
        usageQXCRFS(fd, argv[0]);
        return E_USAGE;
      }
      if (row.kind == OPT_DISKS)
        o->diskList = value;
      else if ((err = getDiskDesc(fd, toolPid, &o->fetchedText)) != E_OK)
      {
        (void)printCLEM(fd, CLEM_BAD_VALUE, "", row.name);
        usageQXCRFS(fd, argv[0]);
        return err;
      }
      continue;
    }
    int *out = &(o->*row.field);
    if (row.kind == OPT_INT)
    {
      int max = row.max >= 0 ? row.max : shSeg()->maxblocksize / 32;
      err = validate_and_cvt_int(fd, row.name, value, out, row.suffix, 1, row.min, max, 1);
      if (err != E_OK)
        return E_USAGE;
      continue;
    }
    if (row.kind == OPT_YESNO)
    {
      if (validate_and_cvt_no_yes(fd, row.name, value, out) != E_OK)
        return E_INVAL;
      continue;
    }
    int found = -1;
    if (validate_and_cvt_str_choice(fd, row.name, value, &found, row.choices[0], row.choices[1], row.choices[2],
                                    row.choices[3], nullptr) != E_OK ||
        found < 0)
      return E_INVAL;
    *out = row.values[found];
  }
  if (!seen[rowIndex("-d")] && !seen[rowIndex("-F")])
  {
    (void)printCLEM(fd, CLEM_OPT_REQUIRED, "-d");
    usageQXCRFS(fd, argv[0]);
    return E_USAGE;
  }
  return E_OK;
}

// The descriptor of a new file system from the options.
Errno fillDescriptor(StripeGroup *sgP, const char *device, const CreateOptions &o)
{
  StripeGroupDesc &d = sgP->sgDesc;
  d.origFmtVersion = d.curFmtVersion = d.curSGMgrVersion = d.curHelperVersion = d.curMNodeVersion = 903;
  d.origFmtSysFlags = StripeGroupDesc::getSysFlags();
  char *name = strdup(device);
  if (name == nullptr)
    return E_NOMEM;
  free(d.sgdNameP);
  d.sgdNameP = name;
  d.configVersion = 1;
  d.configVersionOnDisk = 0;
  d.sgState = 0;
  d.sgDescAreaSize = 2089984;
  d.SMBCIFSSemantic = o.lockSemantics;
  d.prefetchBuffers = o.prefetchBuffers;
  d.sectorSize = o.sectorSize;
  d.subblockSize = o.subblockSize;
  d.inodeSize = o.inodeSize;
  d.indirectBlockSize = o.indirectSize >= 0 ? o.indirectSize : 2 * o.subblockSize;
  d.metadataAtomicSectorSize = 512;
  d.subblocksPerFullBlock = 32;
  d.stripeMethod = 3;
  d.longIOWarnLen = HiResTime(o.ioWarnMs / 1000, (o.ioWarnMs % 1000) * 1000000);
  d.defaultMetadataReplicas = o.metaReplicas;
  d.defaultMaxMetadataReplicas = o.maxMetaReplicas;
  d.defaultDataReplicas = o.dataReplicas;
  d.defaultMaxDataReplicas = o.maxDataReplicas;
  d.maxAllowedReplicas = o.maxMetaReplicas;
  d.nNodes = o.nNodes;
  d.avgFileSize = o.avgFileSize;
  d.ioParallelism = o.ioParallelism == 0 ? -1 : o.ioParallelism;
  d.maxInodes = o.maxInodes;
  d.tokenPrefetchLevel = o.tokenPrefetch;
  d.EnableDmapi = o.dmapi;
  d.diskAddrSize = o.largeAddrs ? 12 : 6;
  d.AclSupport = o.acl;
  d.qxchfsVersion = d.nAddReservedInodes = d.bytesPerAllocSegment = d.nAllocRegions = 0;
  d.nSegmentsPerRegion = d.imapLayout.nRegions = d.AllocBlockTime = 0;
  d.dmSGEventList = 0;
  d.maxLogGroupNum = d.snapDataVersion = d.nSGSnapItems = d.maxSGSnapId = d.sgnameChgInProgress = 0;
  d.nReservedInodes = 6;
  d.addReservedInodeNum = -1;
  d.userQFInode = d.groupQFInode = d.filesetQFInode = d.xAttrFileInode = d.policyInode = -1;
  d.filesetMetadataFileInode = -1;
  // The values a read of the written descriptor gives for what it stores
  // as 0 or leaves out: the descriptor in memory stays equal to the one on
  // the disks, which the manager's initialisation compares.
  d.subblocksPerAllocMapBlock = d.subblocksPerFullBlock;
  d.sumFileInode = -1;
  if (d.snaplinkNameP == nullptr && (d.snaplinkNameP = StripeGroupDesc::allocSharedName(".snapshots", 0)) == nullptr)
    return E_NOMEM;
  d.maxSGSnapItems = 31;
  StripeGroupDesc::freeSnapData(d.snapDataP);
  d.snapDataP = StripeGroupDesc::allocSnapData(d.maxSGSnapItems);
  if (d.snapDataP == nullptr)
    return E_NOMEM;
  memset(static_cast<void *>(d.snapDataP), 0, d.maxSGSnapItems * sizeof(SGSnapData));
  const uint32_t version = 0x01000000;  // 16777216, big-endian as stored
  d.resIdVersion[0] = version >> 24;
  d.resIdVersion[1] = d.resIdVersion[2] = d.resIdVersion[3] = 0;
  memset(d.resIdSnapId, 0, sizeof d.resIdSnapId);
  memset(d.resIdTime, 0, sizeof d.resIdTime);
  d.resIdStripeId = sgP->sgUid;
  d.resIdFlags = 256;
  d.diskConfigVersion = 1;
  d.EnableFluxar = 1;
  d.maxSGPoolItems = MaxPools;
  Errno err = d.allocPoolDataItems();
  if (err != E_OK)
    return err;
  sgP->dmapiEnabled = o.dmapi == 1 && shSeg()->dmapiEnable ? 1 : 0;
  sgP->fluxarEnabled = 1;
  return sgP->setFluxarExport(0);
}

// The disk list from the descriptor text.
Errno buildDiskList(int fd, StripeGroup *sgP, const char *text, ParsedDiskDescEntryList *listP)
{
  char *copy = strdup(text);
  if (copy == nullptr)
    return E_NOMEM;
  Errno err = E_OK;
  char *save = nullptr;
  for (char *piece = strtok_r(copy, ";", &save); piece != nullptr && err == E_OK;
       piece = strtok_r(nullptr, ";", &save))
  {
    auto *e = new (std::nothrow) ParsedDiskDescEntry(fd, listP->count, sgP, piece, true, false, &err,
                                                      QX_DISK_DESCRIPTOR);
    if (e == nullptr)
      err = E_NOMEM;
    if (err != E_OK)
    {
      delete e;
      break;
    }
    if (e->hasData == -1)
      e->hasData = 1;
    if (e->hasMetadata == -1)
      e->hasMetadata = 1;
    listP->addtoList(fd, e, &err);
    if (err != E_OK)
      delete e;
  }
  free(copy);
  return err;
}

// The storage pools of the list; every entry's pool made.
Errno makePools(int fd, StripeGroup *sgP, ParsedDiskDescEntryList *listP)
{
  bool anyMetadata = false;
  for (int i = 0; i < listP->count; i++)
  {
    ParsedDiskDescEntry *e = listP->entries[i];
    if (e->storagePool[0] == '\0')
      e->storagePool = "system";
    if ((e->hasMetadata || !e->hasData) && strcmp(e->storagePool, "system") != 0)
    {
      (void)eprintf(fd, MsgSet, 224, "Disks in storage pool '%s' must have disk usage type 'dataOnly'.\n",
                    e->storagePool);
      return E_INVAL;
    }
    anyMetadata = anyMetadata || e->hasMetadata;
  }
  if (!anyMetadata)
  {
    (void)eprintf(fd, MsgSet, 225, "The file system must contain at least one disk for metadata.\n");
    return E_INVAL;
  }
  int poolId = -1;
  Errno err = sgP->sgDesc.createStoragePool(sgP, "system", &poolId);
  if (err != E_OK || poolId != 0)
    return err != E_OK ? err : E_INVAL;
  for (int i = 0; i < listP->count; i++)
    if (sgP->sgDesc.createStoragePool(sgP, listP->entries[i]->storagePool, &poolId) != E_OK)
    {
      (void)eprintf(fd, MsgSet, 226, "Maximum of %d storage pools allowed.\n", MaxPools);
      return E_INVAL;
    }
  return E_OK;
}

// After the permission: the descriptor, the list, the pools, the disks
// and the derived parameters.
Errno setUp(int argc, char **argv, int fd, StripeGroup *sgP, ParsedDiskDescEntryList *listP,
            const CreateOptions &o, const bool seen[])
{
  const char *device = bypassDevPrefix(argv[1]);
  Errno err = fillDescriptor(sgP, device, o);
  if (err != E_OK)
    return err;
  err = buildDiskList(fd, sgP, o.fetchedText != nullptr ? o.fetchedText : o.diskList, listP);
  if (err != E_OK)
    return err;
  StripeGroupDesc &d = sgP->sgDesc;
  if (!seen[rowIndex("-j")])
    d.blockMapType = !multiNode || o.nNodes <= 8 || listP->count <= 8 || 32 * o.subblockSize < 262144 ? 1 : 0;
  else
    d.blockMapType = o.blockMapType;
  if ((err = makePools(fd, sgP, listP)) != E_OK)
    return err;
  int diskSectorSize = -1;
  err = sgP->makeDisks(fd, listP, &diskSectorSize, 0, o.verify);
  if (err != E_OK)
  {
    if (err != E_USAGE)
      (void)eprintf(fd, MsgSet, 126, "Error accessing disks.\n");
    return err;
  }
  if (!seen[rowIndex("-l")])
    d.sectorSize = diskSectorSize;
  else if (o.sectorSize != diskSectorSize)
  {
    (void)eprintf(fd, MsgSet, 159, "Logical sector size %d must be the same as disk sector size.\n", o.sectorSize);
    return E_INVAL;
  }
  if (!seen[rowIndex("-i")])
    d.inodeSize = d.sectorSize;
  d.subblocksPerInodeBlock = d.subblocksPerFullBlock;
  d.logFileSize = o.logFileSize - LogFile::calcLogHeaderSize(sgP);
  if ((err = d.calcStripeGroupParms1(fd)) != E_OK)
    return err;
  PrintDiskFormatMsg(sgP, listP, fd);
  return E_OK;
}

// Every way out after a failure: the flags a create set are cleared.
void clearCreateFlags(StripeGroup *sgP)
{
  sgP->beingFormatted = 0;
  if (!sgP->formatted)
    sgP->sgOpen = 0;
}

}  // namespace

void usageQXCRFS(int fd, const char *progPath)
{
  (void)eprintf(fd, MsgSet, 1,
                "Usage: %s Device {-d \"DiskDescList\"|-F FileName}\n"
                "           [-n NumNodes] [-a AvgFileSize] [-l LogicalSectorSize]\n"
                "           [-f MinFragmentSize] [-i InodeSize]\n"
                "           [-I IndirectSize] [ -L LogFileSize ]\n"
                "           [-m DefaultMetadataReplicas] [-M MaxMetadataReplicas]\n"
                "           [-r DefaultDataReplicas] [-R MaxDataReplicas]\n"
                "           [-p PrefetchBuffers] [-w MaxExpectedIOTime]\n"
                "           [-v {yes | no}]\n"
                "           [-x tokenPrefetchLevel]\n"
                "           [-N MaxNumInodes]\n",
                baseName(progPath));
  (void)eprintf(fd, MsgSet, 5, "           [-z {yes | no}]\n");
  (void)eprintf(fd, MsgSet, 2, "           [-D {posix | nfs4}]\n");
  (void)eprintf(fd, MsgSet, 3, "           [-k {posix | nfs4 | all}]\n");
  (void)eprintf(fd, MsgSet, 4, "           [-u {yes | no}]\n");
}

void PrintDiskFormatMsg(StripeGroup *sgP, ParsedDiskDescEntryList *listP, int fd)
{
  char host[257];
  if (gethostname(host, sizeof host) != 0)
    host[0] = '\0';
  host[sizeof host - 1] = '\0';
  (void)cprintf(fd, MsgSet, 119, "\nThe following disks of %s will be formatted on node %s:\n", sgP->getName(),
                host);
  for (int i = 0; i < listP->count; i++)
  {
    Disk *diskP = sgP->getDisk(listP->entries[i]->diskIndex);
    if (diskP != nullptr)
      (void)cprintf(fd, MsgSet, 117, "    %s: size %llu KB\n", diskP->getName(),
                    static_cast<unsigned long long>(diskP->diskSize) / 2);
  }
}

Errno parseCreateFSParams(int argc, char **argv, int fd, StripeGroup *sgP, ParsedDiskDescEntryList *listP,
                          int toolPid)
{
  if (argc < 4)
  {
    (void)printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usageQXCRFS(fd, argv[0]);
    return E_USAGE;
  }
  CreateOptions o;
  defaults(&o);
  bool seen[NOptions] = {};
  Errno err = parseOptions(argc, argv, fd, toolPid, &o, seen);
  if (err == E_OK)
    err = getPermissionToRun(sgP, fd, RunReqQxcrfs);
  if (err != E_OK)
  {
    free(o.fetchedText);
    return err;
  }
  sgP->mountMutex.acquire();
  if (sgP->mountedHere || sgP->useCount > 1)
  {
    (void)eprintf(fd, MsgSet, 139, "%s is still in use.\n", bypassDevPrefix(argv[1]));
    err = E_BUSY;
  }
  else
  {
    sgP->beingFormatted = 1;
    err = setUp(argc, argv, fd, sgP, listP, o, seen);
  }
  free(o.fetchedText);
  if (err != E_OK)
  {
    clearCreateFlags(sgP);
    relPermissionToRun(sgP, fd, RunReqQxcrfs);
    sgP->mountMutex.release();
  }
  return err;
}

namespace {

// The format marks the manager's state recovered for its own open only:
// no log list stands behind it.  Once the create is over the role is
// initialised afresh from the disks by its first operation (descriptor,
// log list, recovery), as after the stripe group's clean-up; else a mount
// or command while another use holds the stripe group (the create's own
// close, still running when the tool has its answer) would find no log to
// assign.  The command's own manager operation, which the dispatcher holds
// around the create, is no other operation.
void forgetFormatRecovery(StripeGroup *sgP)
{
  SGMgrData *mgrP = sgP->sgMgrDataP;
  if (mgrP == nullptr)
    return;
  mgrP->mgrMutex.acquire();
  const int32_t others = mgrP->nOpsPendingTotal - (mgrP->nOpsPending[1] > 0 ? 1 : 0);
  if (mgrP->status == sgRecovered && mgrP->logListP == nullptr && others == 0)
  {
    mgrP->status = sgStateUnknown;
    mgrP->mgrCond.broadcast(E_OK);
  }
  mgrP->mgrMutex.release();
}

// The creation after a successful parse; descriptors may be on the disks
// once *writtenP is set.
Errno createSteps(int fd, StripeGroup *sgP, ParsedDiskDescEntryList *listP, const char *device, bool *writtenP)
{
  Errno err = chk_for_client_term(fd);
  if (err != E_OK)
    return err;
  *writtenP = true;
  {
    WriteDiskDescWork work(sgP, fd);
    err = work.init(listP, nullptr, 0);
    if (err == E_OK)
      err = work.doit(DiskDescWorkThreads, DiskDescWorkerThread);
  }
  if (err != E_OK)
  {
    (void)eprintf(fd, MsgSet, 129, "Error formatting file system.\n");
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  (void)cprintf(fd, MsgSet, 128, "Formatting file system ...\n");
  if ((err = chk_for_client_term(fd)) != E_OK)
    return err;
  DiskUID uid;
  if (DiskUID::generate(&uid) != 0)
    err = E_INVAL;
  if (err != E_OK)
  {
    (void)eprintf(fd, MsgSet, 129, "Error formatting file system.\n");
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  sgP->sgDesc.uid = uid;
  sgP->sgUid = uid;
  sgP->sgDesc.resIdStripeId = uid;
  if ((err = PVXFormat(sgP, fd)) != E_OK)
    return err;
  if ((err = PVXCloseFSPrepare(sgP)) != E_OK)
  {
    (void)eprintf(fd, MsgSet, 129, "Error formatting file system.\n");
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  sgP->descMutex.acquire();
  sgP->beingFormatted = 0;
  err = sgP->sgDesc.writeSGDesc(sgP, SGDescWriteAll);
  if (err == E_OK && createFSWriteDescFail.goesOff())
    err = E_NO_REPLICA;
  sgP->descMutex.release();
  if (err != E_OK)
  {
    (void)eprintf(fd, MsgSet, 131, "Error writing file system descriptor for %s.\n", sgP->getName());
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  (void)cprintf(fd, MsgSet, 160, "Completed creation of file system %s.\n", device);
  char node[IPADDR_STRLEN];
  publishExporterEvent("_event_ createfs _node_ %s _fs_ %s\n", sgP->myAddr.tostring(node), sgP->getName());
  return E_OK;
}

}  // namespace

Errno runQXCreateFS(int fd, StripeGroup *sgP, int argc, char **argv, int toolPid)
{
  if (sgP == nullptr)
  {
    usageQXCRFS(fd, argv[0]);
    return E_INVAL;
  }
  Errno err = E_OK;
  auto *listP = new (std::nothrow) ParsedDiskDescEntryList(&err);
  if (listP == nullptr || err != E_OK)
  {
    err = err != E_OK ? err : E_NOMEM;
    (void)printErrnoMsg(fd, err, sgP);
    delete listP;
    return err;
  }
  err = parseCreateFSParams(argc, argv, fd, sgP, listP, toolPid);
  // Whatever became of the create, the disks left out of their normal
  // state are listed, while the permission and the mutex are still held.
  char empty[] = "", xOption[] = "-x";
  char *listArgv[] = {empty, empty, xOption, nullptr};
  if (err == E_OK)
  {
    bool written = false;
    err = createSteps(fd, sgP, listP, argv[1], &written);
    forgetFormatRecovery(sgP);
    if (err != E_OK)
    {
      // Disks without their descriptors hold no file system, whatever the
      // format managed before the failure.
      if (written)
      {
        (void)PVXInvalidate(sgP, fd, 1);
        sgP->formatted = 0;
      }
      clearCreateFlags(sgP);
    }
    (void)runQXListDisk(fd, sgP, 3, listArgv);
    relPermissionToRun(sgP, fd, RunReqQxcrfs);
    sgP->mountMutex.release();
  }
  else
    (void)runQXListDisk(fd, sgP, 3, listArgv);
  delete listP;
  return err;
}

Errno runQXDeleteFS(int fd, StripeGroup *sgP, int argc, char **argv)
{
  Errno err = deviceArgsCheck(fd, sgP, argc, 0, usageQXDELFS, argv[0]);
  if (err != E_OK)
    return err;
  if (argc >= 3)
  {
    (void)printCLEM(fd, CLEM_TOO_MANY_ARGS);
    usageQXDELFS(fd, argv[0]);
    return E_INVAL;
  }
  err = getPermissionToRun(sgP, fd, RunReqQxdelfs);
  if (err != E_OK)
    return err;
  sgP->mountMutex.acquire();
  if (sgP->useCount >= 2)
  {
    (void)eprintf(fd, MsgSet, 139, "%s is still in use.\n", sgP->getName());
    err = E_BUSY;
  }
  else
  {
    (void)cprintf(fd, MsgSet, 161, "All data on following disks of %s will be destroyed:\n", sgP->getName());
    for (int i = 0; i < sgP->sgDesc.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
      if (Disk *diskP = sgP->getDisk(i))
        (void)cprintf(fd, MsgSet, 0, "    %s\n", diskP->getName());
    err = PVXInvalidate(sgP, fd, 1);
    if (err != E_OK)
      (void)eprintf(fd, MsgSet, 127, "Unable to clear descriptor areas for %s.\n", sgP->getName());
    else
    {
      sgP->formatted = 0;
      sgP->sgOpen = 0;
      (void)cprintf(fd, MsgSet, 162, "Completed deletion of file system %s.\n", argv[1]);
    }
  }
  sgP->mountMutex.release();
  relPermissionToRun(sgP, fd, RunReqQxdelfs);
  return err;
}

void usageQXDELFS(int fd, const char *progPath)
{
  (void)eprintf(fd, MsgSet, 6, "Usage: %s Device\n", baseName(progPath));
}

void registerFSCommands()
{
  setCmdHandler(CMD_CREATE_FS, sgCmdHandlerToolPid<runQXCreateFS>);
  setCmdHandler(CMD_DELETE_FS, sgCmdHandler<runQXDeleteFS>);
  registerMountCommand();
}
