#include "qx/fs/UnflushedWrites.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "qx/disk/Disk.h"
#include "qx/disk/DiskSched.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/GlobalFS.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/synch.h"

namespace {

const MutexName UnflushedWritesMutexName = 198;  // "Unflushed writes"

// A list past this many writes is pruned of those made durable; past
// MaxWrites its writes are noted copy by copy (a write then counts as
// lost when any one disk that held it lost it: never fewer losses).
const size_t PruneAt = 16;
const size_t MaxWrites = 64;
// Every list is pruned when there are more than this many files listed
// (and again at twice as many).
const size_t FilesPruneAt = 1024;

struct Copy
{
  int32_t diskIndex;
  const DiskSched *schedP;
  uint64_t upTo;
};

// Every copy of a write: a write is lost only when all of them are.
struct Write
{
  int n;
  Copy copies[RepDiskAddr::MAX_REPLICAS];
};

using List = std::vector<Write>;
using FileKey = std::tuple<const StripeGroup *, uint32_t>;

struct FileList
{
  List writes;
  uint32_t lossStamp = 0;
};

// Whether a loss of a file system's writes was found since its last sync
// (every write is on its file's list, and a loss found there is the
// file system's too); the newest stamp of the files whose own entries
// went for room (every file of the system counts as having it).
struct SystemList
{
  bool lost = false;
  uint32_t overflowStamp = 0;
};

struct Registry
{
  StaticThMutex mutex;
  std::map<FileKey, FileList> files;
  std::map<const StripeGroup *, SystemList> systems;
  size_t filesPruneAt = FilesPruneAt;
};

// The most files of one file system kept with a loss stamp and no writes
// left: past it their stamps fold into the system's overflow stamp
// (a false loss for the other files is possible, never a missed one).
const int MaxStampedFiles = 4096;

void forgetGroup(const StripeGroup *sgP);

Registry &registry()
{
  static Registry *rP = [] {
    auto *r = new Registry;
    r->mutex.init(UnflushedWritesMutexName);
    StripeGroup::unflushedDropP = forgetGroup;
    DiskSched::flushLossFoundP = UnflushedWrites::findLosses;
    return r;
  }();
  return *rP;
}

// A group that goes takes its lists along: its disks go with it.
void forgetGroup(const StripeGroup *sgP)
{
  Registry &r = registry();
  r.mutex.acquire();
  r.systems.erase(sgP);
  for (auto it = r.files.begin(); it != r.files.end();)
    it = std::get<0>(it->first) == sgP ? r.files.erase(it) : std::next(it);
  r.mutex.release();
}

enum class State
{
  durable,
  lost,
  pending,
};

State copyState(const StripeGroup *sgP, const Copy &c)
{
  const Disk *d = sgP->getDisk(c.diskIndex);
  const DiskSched *s = d != nullptr ? d->getSched() : nullptr;
  if (s == nullptr || s != c.schedP)
    return State::durable;
  if (s->writeLost(c.upTo))
    return State::lost;
  return s->writeDurable(c.upTo) ? State::durable : State::pending;
}

// Durable once one copy is; lost when every copy is.
State writeState(const StripeGroup *sgP, const Write &w)
{
  bool allLost = true;
  for (int i = 0; i < w.n; i++)
  {
    const State s = copyState(sgP, w.copies[i]);
    if (s == State::durable)
      return State::durable;
    allLost = allLost && s == State::lost;
  }
  return allLost ? State::lost : State::pending;
}

bool sameDisks(const Write &a, const Write &b)
{
  if (a.n != b.n)
    return false;
  for (int i = 0; i < a.n; i++)
    if (a.copies[i].diskIndex != b.copies[i].diskIndex || a.copies[i].schedP != b.copies[i].schedP)
      return false;
  return true;
}

// Adds w to the list: a write to the same disks as one listed raises its
// counts (it is lost only if the later count is, never fewer losses).
void merge(List *lP, const Write &w)
{
  for (Write &x : *lP)
    if (sameDisks(x, w))
    {
      for (int i = 0; i < w.n; i++)
        x.copies[i].upTo = std::max(x.copies[i].upTo, w.copies[i].upTo);
      return;
    }
  lP->push_back(w);
}

// Drops the writes made durable; with takeLost, those lost too: whether
// there was one.
bool prune(const StripeGroup *sgP, List *lP, bool takeLost)
{
  bool lost = false;
  List kept;
  for (const Write &w : *lP)
  {
    const State s = writeState(sgP, w);
    lost = lost || s == State::lost;
    if (s == State::pending || (s == State::lost && !takeLost))
      kept.push_back(w);
  }
  lP->swap(kept);
  return lost;
}

void add(const StripeGroup *sgP, List *lP, const Write &w)
{
  merge(lP, w);
  if (lP->size() > PruneAt)
    (void)prune(sgP, lP, false);
  if (lP->size() <= MaxWrites)
    return;
  List copyByCopy;
  for (const Write &x : *lP)
    for (int i = 0; i < x.n; i++)
    {
      Write one{};
      one.n = 1;
      one.copies[0] = x.copies[i];
      merge(&copyByCopy, one);
    }
  lP->swap(copyByCopy);
}

uint32_t newStamp()
{
  GlobalFS *g = gblFS();
  static uint32_t alone = 0;  // no global state (unit tests)
  return __atomic_add_fetch(g != nullptr ? &g->writeLossEpoch : &alone, 1u, __ATOMIC_SEQ_CST);
}

bool idle(const FileList &f)
{
  return f.writes.empty() && f.lossStamp == 0;
}

// The file's writes lost taken off and stamped, those durable dropped; a
// loss is the file system's too, for its next sync.
void lookAt(Registry &r, const StripeGroup *sgP, FileList *fP)
{
  if (!prune(sgP, &fP->writes, true))
    return;
  fP->lossStamp = newStamp();
  r.systems[sgP].lost = true;
}

// Past MaxStampedFiles of a system, their stamps fold into its own.
void foldStamps(Registry &r, const StripeGroup *sgP)
{
  int stamped = 0;
  for (const auto &[key, f] : r.files)
    if (std::get<0>(key) == sgP && f.lossStamp != 0)
      stamped++;
  if (stamped <= MaxStampedFiles)
    return;
  SystemList &sys = r.systems[sgP];
  for (auto &[key, f] : r.files)
    if (std::get<0>(key) == sgP && f.lossStamp != 0)
    {
      sys.overflowStamp = std::max(sys.overflowStamp, f.lossStamp);
      f.lossStamp = 0;
    }
}

void dropIdle(Registry &r)
{
  for (auto it = r.files.begin(); it != r.files.end();)
    it = idle(it->second) ? r.files.erase(it) : std::next(it);
}

void pruneFiles(Registry &r, const StripeGroup *onlyP)
{
  for (auto &[key, f] : r.files)
  {
    const StripeGroup *sgP = std::get<0>(key);
    if (onlyP == nullptr || sgP == onlyP)
      (void)prune(sgP, &f.writes, false);
  }
  dropIdle(r);
}

// Every file of sgP looked at (mutex held).
void findLossesHeld(Registry &r, StripeGroup *sgP)
{
  for (auto &[key, f] : r.files)
    if (std::get<0>(key) == sgP)
      lookAt(r, sgP, &f);
  foldStamps(r, sgP);
  dropIdle(r);
}

// The copies of w in disk order, so that writes to the same disks look
// alike whatever order their address names them in.
void sortCopies(Write *wP)
{
  for (int i = 1; i < wP->n; i++)
    for (int j = i; j > 0 && wP->copies[j].diskIndex < wP->copies[j - 1].diskIndex; j--)
      std::swap(wP->copies[j], wP->copies[j - 1]);
}

// The most files of one file system the dump lists one by one.
const int DumpMaxFiles = 1000;

void dumpFile(uint32_t inodeNum, const FileList &f)
{
  dprintf("    inode %u: writes %zu, loss stamp %u\n", inodeNum, f.writes.size(), f.lossStamp);
  for (const Write &w : f.writes)
  {
    dprintf("      write:");
    for (int i = 0; i < w.n; i++)
      dprintf(" disk %d up to %llu", w.copies[i].diskIndex, static_cast<unsigned long long>(w.copies[i].upTo));
    dprintf("\n");
  }
}

}  // namespace

namespace UnflushedWrites {

void noteDataWrite(StripeGroup *sgP, uint32_t inodeNum, const RepDiskAddr &rda)
{
  if (sgP == nullptr || !rda.isOK())
    return;
  Write w{};
  for (int i = 0; i < rda.nValidDiskAddrs && i < RepDiskAddr::MAX_REPLICAS; i++)
  {
    const int diskIndex = rda.extract(i).getDiskNum() - 1;
    const Disk *d = sgP->getDisk(diskIndex);
    const DiskSched *s = d != nullptr ? d->getSched() : nullptr;
    if (s != nullptr)
      w.copies[w.n++] = Copy{diskIndex, s, s->writesDoneCount()};
  }
  if (w.n == 0)
    return;
  sortCopies(&w);
  Registry &r = registry();
  r.mutex.acquire();
  add(sgP, &r.files[FileKey(sgP, inodeNum)].writes, w);
  if (r.files.size() > r.filesPruneAt)
  {
    pruneFiles(r, nullptr);
    r.filesPruneAt = std::max(FilesPruneAt, 2 * r.files.size());
  }
  r.mutex.release();
}

void findLosses(StripeGroup *sgP)
{
  if (sgP == nullptr)
    return;
  Registry &r = registry();
  r.mutex.acquire();
  findLossesHeld(r, sgP);
  r.mutex.release();
}

uint32_t fileLossStamp(StripeGroup *sgP, uint32_t inodeNum)
{
  Registry &r = registry();
  r.mutex.acquire();
  uint32_t stamp = 0;
  auto it = r.files.find(FileKey(sgP, inodeNum));
  if (it != r.files.end())
  {
    lookAt(r, sgP, &it->second);
    stamp = it->second.lossStamp;
    if (idle(it->second))
      r.files.erase(it);
  }
  auto sys = r.systems.find(sgP);
  if (sys != r.systems.end())
    stamp = std::max(stamp, sys->second.overflowStamp);
  r.mutex.release();
  return stamp;
}

bool takeFileSystemLosses(StripeGroup *sgP)
{
  Registry &r = registry();
  r.mutex.acquire();
  findLossesHeld(r, sgP);
  bool lost = false;
  auto it = r.systems.find(sgP);
  if (it != r.systems.end())
  {
    lost = it->second.lost;
    it->second.lost = false;
  }
  r.mutex.release();
  return lost;
}

int filesListed(const StripeGroup *sgP)
{
  Registry &r = registry();
  r.mutex.acquire();
  int files = 0;
  for (const auto &[key, f] : r.files)
    if (std::get<0>(key) == sgP)
      files++;
  r.mutex.release();
  return files;
}

void dump(const StripeGroup *sgP)
{
  // Copied out first: the writers wait for this mutex, not for the
  // command's client to take the text.
  Registry &r = registry();
  r.mutex.acquire();
  int files = 0;
  std::vector<std::pair<uint32_t, FileList>> shown;
  for (const auto &[key, f] : r.files)
    if (std::get<0>(key) == sgP && files++ < DumpMaxFiles)
      shown.emplace_back(std::get<1>(key), f);
  auto sys = r.systems.find(sgP);
  const SystemList whole = sys != r.systems.end() ? sys->second : SystemList();
  r.mutex.release();
  dprintf("  Unflushed data writes: files %d, loss for the next sync %s, overflow stamp %u\n", files,
          whole.lost ? "found" : "none", whole.overflowStamp);
  for (const auto &[inodeNum, f] : shown)
    dumpFile(inodeNum, f);
  if (files > static_cast<int>(shown.size()))
    dprintf("    ... %d more files not shown\n", files - static_cast<int>(shown.size()));
}

}  // namespace UnflushedWrites
