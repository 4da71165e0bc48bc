// Quota entries (see QuotaEntry.h).
#include "qx/fs/quota/QuotaEntry.h"

#include <stdio.h>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const MutexName QuotaEntryMutexName = 24;       // "Quota entry"
const CondvarName QuotaShareCondName = 15;      // "Quota entry get share"
const int WaitShareActive = 1 * 1024 + 38;      // "wait for getShareIsActive = false"
const int64_t MaxInDoubt = 2147483647;

}  // namespace

QuotaEntry::QuotaEntry(uint32_t id, int32_t position, int64_t blockHard, int64_t blockSoft, int64_t blockUse,
                       int64_t blockDoubt, int32_t inodeHard, int32_t inodeSoft, int32_t inodeUse,
                       int32_t inodeDoubt, int32_t blockGrace, int32_t inodeGrace, uint32_t type)
    : quotaId(id),
      positionInFile(position),
      blockHardLimit(blockHard),
      blockSoftLimit(blockSoft),
      blockUsage(blockUse),
      blockInDoubt(blockDoubt),
      inodeHardLimit(inodeHard),
      inodeSoftLimit(inodeSoft),
      inodeUsage(inodeUse),
      inodeInDoubt(inodeDoubt),
      blockGraceTime(blockGrace),
      inodeGraceTime(inodeGrace),
      entryType(id != 0 ? type : RESERVED_ENTRY),
      mutex(QuotaEntryMutexName),
      shareCond(&mutex, QuotaShareCondName)
{
}

QuotaEntry::QuotaEntry(uint32_t position, const DiskQuotaInfo &rec)
    : quotaId(rec.quotaId),
      positionInFile(static_cast<int64_t>(position)),
      blockHardLimit(rec.blockHardLimit),
      blockSoftLimit(rec.blockSoftLimit),
      blockUsage(rec.blockUsage),
      blockInDoubt(rec.blockInDoubt),
      inodeHardLimit(static_cast<int32_t>(rec.inodeHardLimit)),
      inodeSoftLimit(static_cast<int32_t>(rec.inodeSoftLimit)),
      inodeUsage(static_cast<int32_t>(rec.inodeUsage)),
      inodeInDoubt(static_cast<int32_t>(rec.inodeInDoubt)),
      blockGraceTime(static_cast<int32_t>(rec.blockGraceTime)),
      inodeGraceTime(static_cast<int32_t>(rec.inodeGraceTime)),
      entryType(rec.entryType),
      mutex(QuotaEntryMutexName),
      shareCond(&mutex, QuotaShareCondName)
{
}

QuotaEntry &QuotaEntry::operator=(const QuotaEntry &o)
{
  positionInFile = o.positionInFile;
  refCount = o.refCount;
  flags = o.flags;
  blockHardLimit = o.blockHardLimit;
  blockSoftLimit = o.blockSoftLimit;
  blockUsage = o.blockUsage;
  blockNotApplied = o.blockNotApplied;
  blockInDoubt = o.blockInDoubt;
  inodeHardLimit = o.inodeHardLimit;
  inodeSoftLimit = o.inodeSoftLimit;
  inodeUsage = o.inodeUsage;
  inodeNotApplied = o.inodeNotApplied;
  inodeInDoubt = o.inodeInDoubt;
  blockGraceTime = o.blockGraceTime;
  inodeGraceTime = o.inodeGraceTime;
  blockUsageSent = o.blockUsageSent;
  inodeUsageSent = o.inodeUsageSent;
  getShareIsActive = o.getShareIsActive;
  return *this;
}

void QuotaEntry::relHold(int *wasDeletedP)
{
  *wasDeletedP = 0;
  refCount--;
  LOGASSERT_TEXT(refCount >= 0, "refCount >= 0");
  if (refCount == 0 && markedToDelete)
  {
    delete this;
    *wasDeletedP = 1;
  }
}

void QuotaEntry::waitOnShareCond()
{
  (void)shareCond.wait(WaitShareActive, "wait for getShareIsActive = false");
}

void QuotaEntry::CheckGraceTime(int32_t blockGracePeriod, int32_t inodeGracePeriod)
{
  if (quotaId == 0)
    return;
  HiResTime t;
  int32_t now = kxGetTimeOfDay(&t) == 0 ? static_cast<int32_t>(t.tv_sec) : 0;
  if (blockSoftLimit > 0 && blockGraceTime == 0 && blockUsage > blockSoftLimit)
    blockGraceTime = now + blockGracePeriod;
  if (inodeSoftLimit > 0 && inodeGraceTime == 0 && inodeUsage > inodeSoftLimit)
    inodeGraceTime = now + inodeGracePeriod;
  if (blockUsage <= blockSoftLimit || blockSoftLimit == 0)
    blockGraceTime = 0;
  if (inodeUsage <= inodeSoftLimit || inodeSoftLimit == 0)
    inodeGraceTime = 0;
}

void QuotaEntry::Update(const QuotaShare &rec)
{
  if (rec.blockUsage == 0 && rec.inodeUsage == 0)
    return;
  blockUsage += rec.blockUsage;
  blockInDoubt -= rec.blockUsage;
  inodeUsage += rec.inodeUsage;
  inodeInDoubt -= rec.inodeUsage;
  flags |= QUOTA_FLAG_MODIFIED;
  if (blockInDoubt > MaxInDoubt)
  {
    fprintf(stderr, "Got inDoubt: id %d, type %d, share(bU %lld iU %d), now bI %lld bU %lld, iI %d, iU %d\n",
            static_cast<int>(quotaId), rec.type, static_cast<long long>(rec.blockUsage), rec.inodeUsage,
            static_cast<long long>(blockInDoubt), static_cast<long long>(blockUsage), inodeInDoubt, inodeUsage);
  }
}

void QuotaEntry::FetchUpdate(QuotaShare *r, int type, unsigned withShare)
{
  r->quoId = quotaId;
  r->type = type;
  r->blockUsage = blockUsage - blockUsageSent;
  r->inodeUsage = inodeUsage - inodeUsageSent;
  blockUsage = blockUsageSent = 0;
  inodeUsage = inodeUsageSent = 0;
  if (withShare)
  {
    r->blockShare = blockHardLimit - blockNotApplied;
    r->inodeShare = inodeHardLimit - inodeNotApplied;
    blockHardLimit = blockNotApplied;
    inodeHardLimit = inodeNotApplied;
  }
}

bool QuotaEntry::NeedsToBeSent(QuotaEntry *shadowP, unsigned mutexHeld, unsigned force)
{
  if (force)
  {
    needsSend = 1;
    return true;
  }
  if (!mutexHeld)
    acquireMutex();
  bool changed = blockUsage != blockUsageSent || inodeUsage != inodeUsageSent;
  if (!mutexHeld)
    releaseMutex();
  if (!changed && shadowP != nullptr)
  {
    shadowP->acquireMutex();
    changed = shadowP->blockUsage != shadowP->blockUsageSent || shadowP->inodeUsage != shadowP->inodeUsageSent;
    shadowP->releaseMutex();
  }
  needsSend = changed ? 1 : 0;
  return changed;
}

bool QuotaEntry::decrSyncdCounter(unsigned mutexHeld)
{
  if (!mutexHeld)
    acquireMutex();
  bool last = false;
  if (syncdCounter > 0)
  {
    last = syncdCounter == 1 && (blockHardLimit > 0 || inodeHardLimit > 0);
    syncdCounter--;
  }
  if (!mutexHeld)
    releaseMutex();
  return last;
}

void QuotaEntry::updateSyncdCounter(unsigned mutexHeld)
{
  if (!mutexHeld)
    acquireMutex();
  syncdCounter = 20;
  if (!mutexHeld)
    releaseMutex();
}

void QuotaEntry::writeToBuf(char *out, int formatVersion) const
{
  DiskQuotaInfo r{};
  r.quotaId = quotaId;
  r.blockHardLimit = blockHardLimit;
  r.blockSoftLimit = blockSoftLimit;
  r.blockUsage = blockUsage;
  r.blockInDoubt = blockInDoubt;
  r.inodeHardLimit = inodeHardLimit;
  r.inodeSoftLimit = inodeSoftLimit;
  r.inodeUsage = inodeUsage;
  r.inodeInDoubt = inodeInDoubt;
  r.blockGraceTime = static_cast<uint32_t>(blockGraceTime);
  r.inodeGraceTime = static_cast<uint32_t>(inodeGraceTime);
  r.flags = flags;
  r.entryType = entryType;
  encodeQuotaRecord(r, formatVersion, out);
}

void QuotaEntry::dump_mgr() const
{
  dprintf("    quota entry p 0x%X id %u: filePos %lld, flags 0x%x, refCount %d, entryType %s\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), quotaId, static_cast<long long>(positionInFile),
          flags, refCount, quotaEntryTypeText(entryType));
  dprintf("       blocks   HL %lld; SL %lld; U %lld; NA %lld; D %lld; G %d\n", static_cast<long long>(blockHardLimit),
          static_cast<long long>(blockSoftLimit), static_cast<long long>(blockUsage),
          static_cast<long long>(blockNotApplied), static_cast<long long>(blockInDoubt), blockGraceTime);
  dprintf("       inodes   HL %d; SL %d; U %d; NA %d; D %d; G %d\n", inodeHardLimit, inodeSoftLimit, inodeUsage,
          inodeNotApplied, inodeInDoubt, inodeGraceTime);
}

void QuotaEntry::dump_client() const
{
  dprintf("    quota entry p 0x%X id %u:   getShareIsActive %d, syncdCounter %d, refCount %d\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), quotaId, getShareIsActive, syncdCounter,
          refCount);
  dprintf("       blocks   S %lld; U %lld; NA %lld; LU %lld\n", static_cast<long long>(blockHardLimit),
          static_cast<long long>(blockUsage), static_cast<long long>(blockNotApplied),
          static_cast<long long>(blockUsageSent));
  dprintf("       inodes   S %d; U %d; NA %d; LU %d\n", inodeHardLimit, inodeUsage, inodeNotApplied, inodeUsageSent);
}

void QuotaEntry::print_entry() const
{
  printf("    quota entry id %u: filePos %lld, flags 0x%x, refCount %d entryType %s\n", quotaId,
         static_cast<long long>(positionInFile), flags, refCount, quotaEntryTypeText(entryType));
  printf("       blocks   HL %lld; SL %lld; U %lld; NA %lld; D %lld; G %d\n", static_cast<long long>(blockHardLimit),
         static_cast<long long>(blockSoftLimit), static_cast<long long>(blockUsage),
         static_cast<long long>(blockNotApplied), static_cast<long long>(blockInDoubt), blockGraceTime);
  printf("       inodes   HL %d; SL %d; U %d; NA %d; D %d; G %d\n", inodeHardLimit, inodeSoftLimit, inodeUsage,
         inodeNotApplied, inodeInDoubt, inodeGraceTime);
}
