// The daemon's half of dm_set_region and dm_get_region (dmFileCalls.h).
// A file's managed regions are one extended attribute of application id
// 2, key "region", n records of 24 bytes (1 to 32), every field
// big-endian; the inode's read, write and truncate summary bits (byte 34,
// bits 5, 4, 3) say which kinds of event some region asks for.
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/dmapi/dmAttrCalls.h"
#include "qx/dmapi/dmFileCalls.h"
#include "qx/dmapi/dmDataShip.h"
#include "qx/dmapi/dmFileOp.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/xattr/DmRegionAttr.h"
#include "qx/fs/xattr/XAttr.h"
#include "qx/tasking/KPtr.h"
#ifdef KOVA_TEST_HOOKS
#include "qx/tasking/TriggerPoint.h"
#endif
#include "qx/tasking/mbTables.h"

namespace {

const int kBookkeepingAppId = DmRegionAttrAppId;
const char *const kRegionKey = DmRegionAttrKey;
const int kRegionKeyLen = DmRegionAttrKeyLen;

static_assert(sizeof(dmRegion) == sizeof(dmRegionDisk));
static_assert(DM_MAX_MANAGED_REGIONS == DmRegionAttrMaxRecords);

const uint32_t kMaxRegionBytes = DmRegionAttrMaxBytes;

#ifdef KOVA_TEST_HOOKS
// Once armed, the next set stores one byte more than its records, as a
// damaged attribute block would hold them.
TriggerPoint dmRegionStoreCorrupt("dmRegionStoreCorrupt", "Store a region attribute that is not whole records");
// Once armed, the next set of regions stores instead an event list of the
// file's own (no call sets one yet): the first region's size, big-endian,
// in 4 bytes when it fits them, else in 8, a length no list has.
TriggerPoint dmEventListFromRegion("dmEventListFromRegion", "Store a set's first region size as the file's event list");

Errno storeEventListForTest(FileMetadata &m, uint64_t size)
{
  uint8_t v[8];
  StoreBe64(v, size);
  const bool fits = size <= UINT32_MAX;
  XAttrArg a{"eventlist", 9, reinterpret_cast<char *>(fits ? v + 4 : v), fits ? 4 : 8};
  return m.setAttrs(kBookkeepingAppId, XAttrSumDmEventList, 1, &a);
}
#endif

// Regions belong to regular files only (the module does not look the
// file up itself, so the daemon refuses the others as it would).
bool notRegular(OpenFile *ofP)
{
  return (ofP->metadata.getMode() & 0xF000u) != 0x8000u;
}

const uint32_t kRegionRead = 0x1, kRegionWrite = 0x2, kRegionTruncate = 0x4;

void HandleMBdmSetRegion(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmSetRegionParm *>(mbP);
  const auto *regionsP = p->regionsP != 0 ? static_cast<const dmRegion *>(fromKernelForm(p->regionsP)) : nullptr;
  uint32_t exact = 0;
  if (p->nregions > static_cast<uint32_t>(DM_MAX_MANAGED_REGIONS))
    p->result = E_DM_2BIG;
  else if (p->nregions > 0 && regionsP == nullptr)
    p->result = E_INVAL;
  else
    p->result = PVXdmSetRegion(p->sid.get(), p->token, p->handle, p->nregions, regionsP, &exact);
  p->exact = exact;
}

void HandleMBdmGetRegion(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetRegionParm *>(mbP);
  auto *regionsP = p->bufP != 0 ? static_cast<dmRegion *>(fromKernelForm(p->bufP)) : nullptr;
  uint32_t count = 0;
  p->result = PVXdmGetRegion(p->sid.get(), p->token, p->handle, regionsP != nullptr ? p->capacity : 0, regionsP,
                             &count);
  p->nregions = count;
}

}  // namespace

Errno dmSetRegion(OpenFile *ofP, const dmRegion *regionsP, uint32_t n)
{
  if (n > static_cast<uint32_t>(DM_MAX_MANAGED_REGIONS))
    return E_DM_2BIG;
  FileMetadata &m = ofP->metadata;
  uint32_t u = 0;
  dmRegionDisk disk[DM_MAX_MANAGED_REGIONS];
  for (uint32_t i = 0; i < n; i++)
  {
    u |= regionsP[i].flags;
    disk[i].offset.set(regionsP[i].offset);
    disk[i].size.set(regionsP[i].size);
    disk[i].flags.set(regionsP[i].flags);
    disk[i].reserved.set(regionsP[i].reserved);
  }
  XAttrArg a{kRegionKey, kRegionKeyLen, reinterpret_cast<char *>(disk),
             n == 0 ? -1 : static_cast<int>(n * sizeof(dmRegionDisk))};
#ifdef KOVA_TEST_HOOKS
  if (n > 0 && dmEventListFromRegion.goesOff())
    return storeEventListForTest(m, regionsP[0].size);
  if (n > 0 && n < DM_MAX_MANAGED_REGIONS && dmRegionStoreCorrupt.goesOff())
  {
    disk[n] = dmRegionDisk{};
    a.valueLen++;
  }
#endif
  int flags = 0;
  if (n > 0)
    flags = ((u & kRegionRead) != 0 ? XAttrSumDmRead : 0) | ((u & kRegionWrite) != 0 ? XAttrSumDmWrite : 0) |
            ((u & kRegionTruncate) != 0 ? XAttrSumDmTruncate : 0);
  Errno err = m.setAttrs(kBookkeepingAppId, flags, 1, &a);
  if (err != E_OK)
    return err;
  bool dirty = false;
  const struct
  {
    const InodeBits &bit;
    uint32_t flag;
  } bits[] = {{IB_dmReadEventSummary, kRegionRead},
              {IB_dmWriteEventSummary, kRegionWrite},
              {IB_dmTruncateEventSummary, kRegionTruncate}};
  for (const auto &b : bits)
    if ((u & b.flag) == 0 && b.bit.get(m.inode.summaryBits) != 0)
    {
      b.bit.set(m.inode.summaryBits, 0);
      dirty = true;
    }
  if (dirty)
    m.setInodeDirty();
  return E_OK;
}

Errno dmGetRegion(OpenFile *ofP, dmRegion *regionsP, uint32_t nelem, uint32_t *countP)
{
  *countP = 0;
  dmRegionDisk disk[DM_MAX_MANAGED_REGIONS];
  XAttrArg a{kRegionKey, kRegionKeyLen, reinterpret_cast<char *>(disk), static_cast<int>(kMaxRegionBytes)};
  Errno err = ofP->metadata.getAttrs(kBookkeepingAppId, 1, &a);
  if (err != E_OK)
    return err;
  if (a.valueLen < 0)
    return E_OK;
  const uint32_t len = static_cast<uint32_t>(a.valueLen);
  if (len == 0 || len > kMaxRegionBytes || len % sizeof(dmRegionDisk) != 0)
    return dmCorruptRecord(ofP, 1, disk, len < kMaxRegionBytes ? len : kMaxRegionBytes);
  *countP = len / sizeof(dmRegionDisk);
  if (static_cast<uint64_t>(nelem) * sizeof(dmRegionDisk) < len)
    return E_OK;
  for (uint32_t i = 0; i < *countP; i++)
  {
    regionsP[i].offset = disk[i].offset.get();
    regionsP[i].size = disk[i].size.get();
    regionsP[i].flags = disk[i].flags.get();
    regionsP[i].reserved = disk[i].reserved.get();
  }
  return E_OK;
}

Errno PVXdmSetRegion(uint64_t sid, const dmToken &token, const dmHandleRec &h, uint32_t nelem,
                     const dmRegion *regionsP, uint32_t *exactP, uint32_t shipped)
{
  *exactP = 0;
  Errno err = shipped != 0 ? E_OK : dmCheckTokenRight(sid, token, h, DM_RIGHT_EXCL);
  if (err != E_OK)
    return err;
  dmFileOp f;
  dmDShipSetregion rec = {dmShipHead(sid, token, h), nelem, threadOpContext()};
  const dmShipCall call = {dmShipSetRegion, &rec, sizeof rec, regionsP,
                           regionsP != nullptr ? nelem * static_cast<uint32_t>(sizeof(dmRegion)) : 0};
  bool shippedThere = false;
  err = dmLockOrShip(f, h, dmFileWrite, lm_xw, shipped, call, exactP, &shippedThere);
  if (err != E_OK || shippedThere)
    return err;
  if (notRegular(f.ofP))
    return E_INVAL;
  err = dmSetRegion(f.ofP, regionsP, nelem);
  if (err == E_OK)
    *exactP = 1;
  return err;
}

Errno PVXdmGetRegion(uint64_t sid, const dmToken &token, const dmHandleRec &h, uint32_t nelem, dmRegion *regionsP,
                     uint32_t *countP)
{
  *countP = 0;
  Errno err = dmCheckTokenRight(sid, token, h, DM_RIGHT_SHARED);
  if (err != E_OK)
    return err;
  dmFileOp f;
  if ((err = f.lock(h, dmFileRead, lm_ro, dmReservedAttrCalls)) != E_OK)
    return err;
  if (notRegular(f.ofP))
    return E_INVAL;
  return dmGetRegion(f.ofP, regionsP, regionsP != nullptr ? nelem : 0, countP);
}

void dmRegisterRegionRequests()
{
  dmRequestHooks[kDmSetRegion] = HandleMBdmSetRegion;
  dmRequestHooks[kDmGetRegion] = HandleMBdmGetRegion;
}
