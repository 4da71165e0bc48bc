// The open-file sections of the dump command: the open files, the open
// instances and the cached buffers of every open file of the file systems
// mounted here, the stat cache, and the inode allocation maps.
//
// The walks take the locks the lists' other readers take, in their order:
// the stripe group table's mutex keeps each file system while it is
// printed, its fsMutex keeps the open-file list, a file's mutex its
// instance and buffer lists, the "Prefetch list" mutex an instance's
// prefetch lists.  All but the first are only tried: a dump is taken when
// threads are stuck, so a lock another thread holds is reported in one line
// and what it guards is not walked.
#include <stdint.h>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SMBOpLkLkObj.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// At most this many files per file system and entries per file are
// printed; the rest are counted.
const int FileDumpMaxFiles = 1000;
const int FileDumpMaxEntries = 200;

unsigned long fdAddr(const void *p)
{
  return reinterpret_cast<unsigned long>(p);
}

template <typename T>
unsigned long fdStored(const SXPtr<T> &p)
{
  return static_cast<unsigned long>(p.stored());
}

const char *fdInstListName(int32_t v)
{
  static const char *const names[] = {"none", "ineligible", "aboveTarget", "belowTarget", "prefetchThreadWait"};
  return v >= 0 && v < 5 ? names[v] : "??";
}

const char *fdIneligibleName(int32_t v)
{
  static const char *const names[] = {"none", "logicalEOF", "fileEOF", "largeWrite",
                                      "hole", "noPreSpecs", "inelPredictedShortSeq"};
  return v >= 0 && v < 7 ? names[v] : "??";
}

const char *fdBufListName(int32_t v)
{
  static const char *const names[] = {"none", "done", "wb"};
  return v >= 0 && v < 3 ? names[v] : "??";
}

// "\nOpenFile: key ..., addr ...\n", the key's first two words byte-swapped.
void fdFileLine(const OpenFile *ofP)
{
  dprintf("\nOpenFile: key %08X:%08X:%08X:%08X, addr 0x%08lX\n", __builtin_bswap32(ofP->key.w[0]),
          __builtin_bswap32(ofP->key.w[1]), ofP->key.w[2], ofP->key.w[3], fdAddr(ofP));
}

void fdMore(int shown, int total, const char *what)
{
  if (total > shown)
    dprintf("  ... %d more %s not shown\n", total - shown, what);
}

// Each open file of each file system mounted here with the file's entries
// (first, next) under the file's mutex: files without entries print
// nothing.
template <typename First, typename Next, typename Print>
void fdWalkFiles(const char *header, const char *what, First first, Next next, Print print)
{
  forEachOpenFileSystem([&](StripeGroup *sgP) {
    FileSystem *fsP = sgP->fsP.get();
    dprintf(header, sgP->getName());
    if (!fsP->fsMutex.tryAcquire())
    {
      dprintf("  fsMutex busy: open files not shown\n");
      return;
    }
    int files = 0;
    for (OpenFile *ofP = fsP->openFileHeadP.get(); ofP != nullptr; ofP = ofP->fsNextP.get())
    {
      if (first(ofP) == nullptr)
        continue;
      if (++files > FileDumpMaxFiles)
        continue;
      fdFileLine(ofP);
      if (!ofP->mutex.tryAcquire())
      {
        dprintf("  mutex busy: %s not shown\n", what);
        continue;
      }
      int n = 0;
      for (auto *eP = first(ofP); eP != nullptr; eP = next(eP))
        if (++n <= FileDumpMaxEntries)
          print(eP);
      fdMore(FileDumpMaxEntries, n, what);
      ofP->mutex.release();
    }
    fsP->fsMutex.release();
    fdMore(FileDumpMaxFiles, files, "files");
  });
}

}  // namespace

void OpenInstance::xcdb() const
{
  dprintf("\n  OpenInstance at 0x%lX isNFS %d hold 0x%X 0x%08lX\n", fdAddr(this), isNFS() ? 1 : 0, holdWord(),
          static_cast<unsigned long>(vinfoP));
  dprintf("    hasWritten %d isMmap %d noFastRdWr %d opendDirect %d\n", (flags & OI_HAS_WRITTEN) ? 1 : 0,
          (flags & OI_IS_MMAP) ? 1 : 0, (flags & OI_NO_FAST_RDWR) ? 1 : 0, (flags & OI_OPEND_DIRECT) ? 1 : 0);
  dprintf("    userSetBuffering %d\n", userSetBuffering);
  dprintf("    data shipping state:\n");
  dsOIState.dump();
  dprintf("    SMB oplock state: accMode '%s' oplkMode '%s'\n", AccessModeName(accMode), AccessModeName(oplkMode));
  dprintf("    active %d\n", active);
  dprintf("    nPrefetchedBuffers %d nWritebehindBuffers %d\n", nPrefetchedBuffers, nWritebehindBuffers);
  dprintf("    nBuffersAssignedToPrefetchThreads %d nWaitingFetchThreads %d\n", nBuffersAssignedToPrefetchThreads,
          nWaitingFetchThreads);
  dprintf("    nBuffersAssignedToFetchThreads %d nBuffersClaimedByFetchThreads %d\n", nBuffersAssignedToFetchThreads,
          nBuffersClaimedByFetchThreads);
  dprintf("    targetMaxVersionNumber %d targetMaxBuffers %d\n", targetMaxVersionNumber, targetMaxBuffers);
  dprintf("    nextInstP 0x%lX (0x%lX) prevInstP 0x%lX (0x%lX) whichInstList '%s'\n", fdAddr(nextInstP.get()),
          fdStored(nextInstP), fdAddr(prevInstP.get()), fdStored(prevInstP), fdInstListName(whichInstList));
  dprintf("    ineligibilityReason '%s' inelFileOffset 0x%llX inelBlock %lld\n",
          fdIneligibleName(ineligibilityReason), static_cast<unsigned long long>(inelFileOffset),
          static_cast<long long>(inelBlock));
  char t[22];
  dprintf("    lastAccessTime %s\n", lastAccessTime.asString(t, sizeof t));
  pre.dump();
  // The prefetch lists' entries are freed under the "Prefetch list" mutex.
  GlobalFS *gP = gblFS();
  if (gP != nullptr && gP->prefetchListMutex.tryAcquire())
  {
    pendingPrefetchList.preDump("Pending prefetches");
    pendingReleaseList.preDump("Pending releases");
    gP->prefetchListMutex.release();
  }
  else
    dprintf("    prefetchListMutex busy: pending prefetches not shown\n");
}

void BufferDesc::xcdb() const
{
  dprintf("  BufferDesc: ");
  CacheObj::dump("  ", 3, 0);
  dprintf("    addrValid %d dataValid %d addrDirty %d synchedStale %d dataDirty %d ioState %d smallBufferUse %d\n",
          addrValid, dataValid, addrDirty, synchedStale, static_cast<int>(__atomic_load_n(&dataDirty, __ATOMIC_RELAXED)),
          ioState, static_cast<int>(smallBufferUse));
  const OpenFile *fileP = ofP.get();
  dprintf("    mapped %d mmapNeedFlush %d of.mmapDataP 0x%lX\n", mapped, mmapNeedFlush,
          fileP != nullptr ? static_cast<unsigned long>(fileP->mmapDataP) : 0ul);
  dprintf("    prefetched %d writebehind %d ownerInstP 0x%lX (0x%lX)\n", prefetched, writebehind,
          fdAddr(ownerInstP.get()), fdStored(ownerInstP));
  char t[22];
  dprintf("    accessTime %s data block %lld\n", accessTime.asString(t, sizeof t),
          static_cast<long long>(bufferdataBlockNum));
  dprintf("    blockOffset %d bufferOffset %d validBufferLength %d initDataLength %d\n", blockOffset, bufferOffset,
          validBufferLength, initializedDataLength);
  int32_t changedFrom = 0, changedTo = 0;
  if (changedRange(&changedFrom, &changedTo))
    dprintf("    changed bytes %d to %d\n", changedFrom, changedTo);
  else
    dprintf("    changed bytes: the whole block\n");
  assigned.dump("    assigned disk addr:");
  synched.dump("    synched disk addr:");
  const Buffer *bP = dataBufP.get();
  dprintf("    dataBufP 0x%08lX (0x%08lX) dataAddr 0x%08lX bufLen %d\n", fdAddr(bP), fdStored(dataBufP),
          bP != nullptr ? static_cast<unsigned long>(bP->getDataAddr()) : 0ul, bP != nullptr ? bP->getDataLen() : 0);
  dataUpdate.dump("    ");
  dprintf("    nextBdOnDirtyP 0x%lX (0x%lX) prevBdOnDirtyP 0x%lX (0x%lX) syncNum %d isOnDirtyList %d\n",
          fdAddr(nextBdOnDirtyP.get()), fdStored(nextBdOnDirtyP), fdAddr(prevBdOnDirtyP.get()),
          fdStored(prevBdOnDirtyP), syncNum, isOnDirtyList);
  dprintf("    nextBdOnListP 0x%lX (0x%lX) prevBdOnListP 0x%lX (0x%lX) list=%s\n", fdAddr(nextBdOnListP.get()),
          fdStored(nextBdOnListP), fdAddr(prevBdOnListP.get()), fdStored(prevBdOnListP),
          fdBufListName(whichBufList));
  dprintf("    dataCopiedSnapId %d\n", dataCopiedSnapId);
}

void PVXDumpInstances()
{
  fdWalkFiles(
      "\nOpen instances in stripe group %s:\n", "instances", [](OpenFile *ofP) { return ofP->firstoiP.get(); },
      [](OpenInstance *oiP) { return oiP->nextoiP.get(); }, [](OpenInstance *oiP) { oiP->xcdb(); });
}

void PVXDumpBuffers()
{
  fdWalkFiles(
      "\nBuffers for stripe group %s:\n", "buffers", [](OpenFile *ofP) { return ofP->firstBufferP.get(); },
      [](BufferDesc *bdP) { return bdP->nextBgOnOpenFileP.get(); }, [](BufferDesc *bdP) { bdP->xcdb(); });
}

void PVXDumpFiles(unsigned verbose, int inodeNum)
{
  forEachOpenFileSystem([verbose, inodeNum](StripeGroup *sgP) {
    FileSystem *fsP = sgP->fsP.get();
    if (inodeNum == -1)
      dprintf("\nFiles in stripe group %s:\n", sgP->getName());
    else
      dprintf("File with inode number %d in stripe group %s:\n", inodeNum, sgP->getName());
    if (fsP->fsMutex.tryAcquire())
    {
      int files = 0;
      for (OpenFile *ofP = fsP->openFileHeadP.get(); ofP != nullptr; ofP = ofP->fsNextP.get())
      {
        if (inodeNum != -1 && ofP->getInodeNum() != static_cast<uint32_t>(inodeNum))
          continue;
        if (++files <= FileDumpMaxFiles)
          ofP->xcdb(verbose);
      }
      fsP->fsMutex.release();
      fdMore(FileDumpMaxFiles, files, "files");
    }
    else
      dprintf("  fsMutex busy: open files not shown\n");
    if (inodeNum == -1)
      sgP->dumpFreeFileAllocators();
  });
  // The stat cache holds the compacted files of every file system.
  GlobalFS *gP = gblFS();
  if (gP != nullptr)
    if (auto *htP = static_cast<FileHashTab *>(gP->OpenFileHTP.get()))
      htP->dump(inodeNum);
}

void PVXDumpIAlloc(int level)
{
  // The map goes with its file system, at the stripe group's last use,
  // under the table's mutex, which the walk holds.
  forEachOpenFileSystem([level](StripeGroup *sgP) {
    if (SGInodeMap *mapP = sgP->fsP->inodeMapP)
      mapP->display(level);
  });
}

void fileDumpClassInit()
{
  filesDumpP = PVXDumpFiles;
  instancesDumpP = PVXDumpInstances;
  buffersDumpP = PVXDumpBuffers;
  iallocDumpP = PVXDumpIAlloc;
}
