// Disk addresses (fsDiskAddr.h).  Addresses are compared, copied and
// converted on the hottest paths (block lookup, buffer I/O, log replay):
// plain values, no allocation.  Entries of on-disk arrays may lie at any
// byte offset, so they are loaded and stored through memcpy.
#include "qx/disk/fsDiskAddr.h"

#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"

#ifndef KOVA_KERNEL
#include <stdio.h>
#endif

constexpr DiskAddr96 realInvDiskAddr96(0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull);
constexpr DiskAddr96 realBrknDiskAddr96(0xFFFFFFFFu, 0xBAD0BAD1BAD2BAD3ull);
constexpr DiskAddr96 realDittoDiskAddr96(0xFFFFFFFFu, 0xFFFED1D0FFFED1D0ull);
constexpr DiskAddr48 realInvDiskAddr48(0xFFFF, 0xFFFFFFFFu);
constexpr DiskAddr48 realBrknDiskAddr48(0xFFFF, 0xBAD1BAD1u);
constexpr DiskAddr48 realDittoDiskAddr48(0xFFFF, 0xFFFED1D0u);

const DiskAddr96 *const DiskAddr96::invalidDiskAddrP = &realInvDiskAddr96;
const DiskAddr96 *const DiskAddr96::brokenDiskAddrP = &realBrknDiskAddr96;
const DiskAddr96 *const DiskAddr96::dittoDiskAddrP = &realDittoDiskAddr96;
const DiskAddr48 *const DiskAddr48::invalidDiskAddrP = &realInvDiskAddr48;
const DiskAddr48 *const DiskAddr48::brokenDiskAddrP = &realBrknDiskAddr48;
const DiskAddr48 *const DiskAddr48::dittoDiskAddrP = &realDittoDiskAddr48;

const RepDiskAddr RepDiskAddr::nullRepDA;

namespace {

inline void checkWidth(int daSize)
{
  LOGASSERT_TEXT(daSize == 6 || daSize == 12, "diskAddrSize == 6 || diskAddrSize == 12");
}

inline DiskAddr96 load96(const void *p)
{
  DiskAddr96 da;
  memcpy(static_cast<void *>(&da), p, sizeof da);
  return da;
}

inline DiskAddr48 load48(const void *p)
{
  DiskAddr48 da;
  memcpy(static_cast<void *>(&da), p, sizeof da);
  return da;
}

inline DiskAddr96 widen(const DiskAddr48 &a)
{
  DiskAddr96 da;
  da = a;
  return da;
}

inline DiskAddr48 narrow(const DiskAddr96 &a)
{
  DiskAddr48 da;
  da = a;
  return da;
}

// Stores value at p unless the bytes there already equal it; true when
// it stored.
template <typename T>
bool storeIfChanged(void *p, const T &value)
{
  if (memcmp(p, &value, sizeof value) == 0)
    return false;
  memcpy(p, &value, sizeof value);
  return true;
}

inline uint16_t swap16If(uint16_t v, bool swap)
{
  return swap ? ByteSwap16(v) : v;
}

}  // namespace

DiskAddr96 &DiskAddr96::operator=(const DiskAddr48 &rhs)
{
  uint16_t word = rhs.diskWord.get();
  if (word == 0xFFFF)
  {
    if (rhs.sector == realInvDiskAddr48.sector)
      return *this = realInvDiskAddr96;
    if (rhs.sector == realBrknDiskAddr48.sector)
      return *this = realBrknDiskAddr96;
    if (rhs.sector == realDittoDiskAddr48.sector)
      return *this = realDittoDiskAddr96;
  }
  uint32_t flags = (word >> 12) & 0xF;
  diskNum.set((flags << 28) | (word & 0xFFFu));
  sectorHigh.set(0);
  sectorLow.set(rhs.sector.get());
  return *this;
}

DiskAddr48 &DiskAddr48::operator=(const DiskAddr96 &rhs)
{
  if (rhs.isMarker())
  {
    if (rhs.sectorHigh == realInvDiskAddr96.sectorHigh &&
        rhs.sectorLow == realInvDiskAddr96.sectorLow)
      return *this = realInvDiskAddr48;
    if (rhs.sectorHigh == realBrknDiskAddr96.sectorHigh &&
        rhs.sectorLow == realBrknDiskAddr96.sectorLow)
      return *this = realBrknDiskAddr48;
    if (rhs.sectorHigh == realDittoDiskAddr96.sectorHigh &&
        rhs.sectorLow == realDittoDiskAddr96.sectorLow)
      return *this = realDittoDiskAddr48;
    LOGASSERT_TEXT(false, "!\"invalid disk address\"");
  }
  LOGASSERT_TEXT(rhs.sectorHigh.get() == 0, "rhs.sectorHigh == 0");
  // Disk-number bits 12 to 23 must be clear; bits 24 to 27 are not looked at.
  uint32_t d = rhs.diskNum.get();
  LOGASSERT_TEXT((d & 0x00FFF000u) == 0, "(rhs.diskNum & 0x00F0FF00) == 0");
  diskWord.set(static_cast<uint16_t>(((d >> 28) << 12) | (d & 0xFFFu)));
  sector.set(rhs.sectorLow.get());
  return *this;
}

#ifndef KOVA_KERNEL
int DiskAddr96::toString(char *buf, int size) const
{
  return snprintf(buf, static_cast<size_t>(size), "%d:%lld", getDiskNum(),
                  static_cast<long long>(getSector()));
}
#endif

// ---- DiskAddrContainer

void DiskAddrContainer::init(Inode *inodeP, const StripeGroupDesc *sgDescP)
{
  LOGASSERT_TEXT(sgDescP->diskAddrSize == 6 || sgDescP->diskAddrSize == 12,
                 "sgDescP->diskAddrSize == 6 || sgDescP->diskAddrSize == 12");
  init(inodeP->getVar(sgDescP), sgDescP->diskAddrSize, sgDescP->getDiskAddrsPerInode() - 1);
}

void DiskAddrContainer::init(Inode *inodeP, const StripeGroup *sgP)
{
  LOGASSERT_TEXT(sgP->getDiskAddrSize() == 6 || sgP->getDiskAddrSize() == 12,
                 "sgP->getDiskAddrSize() == 6 || sgP->getDiskAddrSize() == 12");
  init(inodeP, sgP->getSGDescP());
}

void DiskAddrContainer::init(IndirectBlock *ibP, int daSize)
{
  checkWidth(daSize);
  startP = ibP->getVar();
  diskAddrSize = daSize;
}

void DiskAddrContainer::init(IndirectBlock *ibP, const StripeGroupDesc *sgDescP)
{
  LOGASSERT_TEXT(sgDescP->diskAddrSize == 6 || sgDescP->diskAddrSize == 12,
                 "sgDescP->diskAddrSize == 6 || sgDescP->diskAddrSize == 12");
  init(ibP, sgDescP->diskAddrSize);
  maxIndex = sgDescP->getDiskAddrsPerIndBlock() - 1;
}

void DiskAddrContainer::init(IndirectBlock *ibP, const StripeGroup *sgP)
{
  LOGASSERT_TEXT(sgP->getDiskAddrSize() == 6 || sgP->getDiskAddrSize() == 12,
                 "sgP->getDiskAddrSize() == 6 || sgP->getDiskAddrSize() == 12");
  init(ibP, sgP->getSGDescP());
}

void DiskAddrContainer::seek(int n)
{
  LOGASSERT_TEXT(n <= maxIndex, "offset <= maxIndex");
  startP += static_cast<ptrdiff_t>(n) * diskAddrSize;
  maxIndex -= n;
}

DiskAddr96 DiskAddrContainer::widen48(const char *p)
{
  return widen(load48(p));
}

void DiskAddrContainer::setDA(int i, const DiskAddr96 &da)
{
  char *p = entryP(i);
  if (diskAddrSize == 6)
  {
    DiskAddr48 n = narrow(da);
    memcpy(p, &n, sizeof n);
  }
  else
    memcpy(p, &da, sizeof da);
}

void DiskAddrContainer::copyInArray(const DiskAddrContainer &src, int count)
{
  LOGASSERT_TEXT(src.startP != nullptr, "src != __null");
  LOGASSERT_TEXT(count >= 0 && count <= maxIndex + 1, "count >= 0 && count <= maxIndex + 1");
  if (count == 0)
    return;
  if (src.diskAddrSize == diskAddrSize)
  {
    // Both ends of the range are checked; memmove as the views may overlap.
    src.entryP(count - 1);
    memmove(entryP(0), src.startP, static_cast<size_t>(count) * diskAddrSize);
    return;
  }
  for (int i = 0; i < count; i++)
    setDA(i, src[i]);
}

void DiskAddrContainer::copyInArray(const void *src, int count, const StripeGroup *sgP)
{
  LOGASSERT_TEXT(src != nullptr, "src != __null");
  DiskAddrContainer from;
  from.init(const_cast<void *>(src), sgP->getDiskAddrSize(), count - 1);
  copyInArray(from, count);
}

// ---- RepDiskAddr

RepDiskAddr &RepDiskAddr::operator=(const RepDiskAddr &o)
{
  broken = o.broken;
  nValidDiskAddrs = o.nValidDiskAddrs;
  for (int i = 0; i < o.nValidDiskAddrs && i < MAX_REPLICAS; i++)
    da[i] = o.da[i];
  return *this;
}

bool RepDiskAddr::operator==(const RepDiskAddr &o) const
{
  if (broken != o.broken || nValidDiskAddrs != o.nValidDiskAddrs)
    return false;
  for (int i = 0; i < nValidDiskAddrs && i < MAX_REPLICAS; i++)
    if (da[i] != o.da[i])
      return false;
  return true;
}

bool RepDiskAddr::compAddr(const RepDiskAddr &o) const
{
  if (broken != o.broken || nValidDiskAddrs != o.nValidDiskAddrs)
    return false;
  for (int i = 0; i < nValidDiskAddrs && i < MAX_REPLICAS; i++)
    if (!da[i].sameLocation(o.da[i]))
      return false;
  return true;
}

DiskAddr96 RepDiskAddr::extract(int i) const
{
  if (isBroken())
  {
    LOGASSERT_TEXT(i >= 0 && i < MAX_REPLICAS, "i>=0 && i<2");
    return realBrknDiskAddr96;
  }
  LOGASSERT_TEXT(i >= 0 && i < nValidDiskAddrs, "i>=0 && i<nValidDiskAddrs");
  return da[i];
}

void RepDiskAddr::append(const DiskAddr96 &newDA)
{
  LOGASSERT_TEXT(newDA != *DiskAddr96::invalidDiskAddrP,
                 "newDA != (*DiskAddr::invalidDiskAddrP)");
  LOGASSERT_TEXT(newDA != *DiskAddr96::brokenDiskAddrP, "newDA != (*DiskAddr::brokenDiskAddrP)");
  LOGASSERT_TEXT(nValidDiskAddrs < MAX_REPLICAS, "nValidDiskAddrs < 2");
  da[nValidDiskAddrs++] = newDA;
}

void RepDiskAddr::replace(int i, DiskAddr96 newDA)
{
  LOGASSERT_TEXT(i >= 0 && i < nValidDiskAddrs, "i>=0 && i<nValidDiskAddrs");
  LOGASSERT_TEXT(newDA != *DiskAddr96::invalidDiskAddrP, "da != (*DiskAddr::invalidDiskAddrP)");
  LOGASSERT_TEXT(newDA != *DiskAddr96::brokenDiskAddrP, "da != (*DiskAddr::brokenDiskAddrP)");
  da[i] = newDA;
}

void RepDiskAddr::remove(int i)
{
  LOGASSERT_TEXT(i >= 0 && i < nValidDiskAddrs, "i>=0 && i<nValidDiskAddrs");
  for (int k = i; k + 1 < nValidDiskAddrs; k++)
    da[k] = da[k + 1];
  nValidDiskAddrs--;
}

bool RepDiskAddr::chkBroken(const StripeGroup *sgP) const
{
  if (isBroken())
    return true;
  if (nValidDiskAddrs == 0)
    return false;
  const StripeGroupDesc *descP = sgP->getSGDescP();
  for (int i = 0; i < nValidDiskAddrs && i < MAX_REPLICAS; i++)
  {
    // A marker, or a number outside the disk table, names no disk.
    const SGDiskData *dP = da[i].isMarker() ? nullptr : descP->getDiskData(da[i].getDiskNum());
    if (dP == nullptr || (dP->status != BeingDeletedP && dP->status != ReferencesBeingRemoved))
      return false;
  }
  return true;
}

void RepDiskAddr::getFromArray(const DiskAddr96 *arrayP, int slot, int nDiskAddrs, int daSize)
{
  DiskAddrContainer dac;
  dac.init(const_cast<DiskAddr96 *>(arrayP), daSize, nDiskAddrs * (slot + 1));
  getFromArray(&dac, slot, nDiskAddrs);
}

bool RepDiskAddr::putIntoArray(DiskAddrContainer *dacP, int slot, int nDiskAddrs) const
{
  LOGASSERT_TEXT(nDiskAddrs <= MAX_REPLICAS, "nDiskAddrs <= 2");
  LOGASSERT_TEXT(dacP->startP != nullptr, "startP != __null");
  int last = slot * nDiskAddrs + nDiskAddrs - 1;
  LOGASSERT_TEXT(slot >= 0 && last <= dacP->maxIndex, "index >= 0 && index <= maxIndex");
  if (dacP->diskAddrSize == 6)
    return putIntoArray48(reinterpret_cast<DiskAddr48 *>(dacP->startP), slot, nDiskAddrs);
  return putIntoArray96(reinterpret_cast<DiskAddr96 *>(dacP->startP), slot, nDiskAddrs);
}

bool RepDiskAddr::putIntoArray(DiskAddr96 *arrayP, int slot, int nDiskAddrs, int daSize) const
{
  DiskAddrContainer dac;
  dac.init(arrayP, daSize, nDiskAddrs * (slot + 1));
  return putIntoArray(&dac, slot, nDiskAddrs);
}

namespace {

inline DiskAddr96 entryOf(const DiskAddr96 &a, const DiskAddr96 *)
{
  return a;
}

inline DiskAddr48 entryOf(const DiskAddr96 &a, const DiskAddr48 *)
{
  return narrow(a);
}

// Slot `slot` of nDiskAddrs entries of type Entry: the broken marker or
// the replicas, then invalid markers; only changed entries are written.
template <typename Entry>
bool putSlot(const RepDiskAddr &r, Entry *arrayP, int slot, int nDiskAddrs, const Entry &brokenMark,
             const Entry &invalidMark)
{
  LOGASSERT_TEXT(nDiskAddrs <= RepDiskAddr::MAX_REPLICAS, "nDiskAddrs <= 2");
  LOGASSERT_TEXT(r.nValidDiskAddrs <= nDiskAddrs, "nValidDiskAddrs <= nDiskAddrs");
  char *base = reinterpret_cast<char *>(arrayP) +
               static_cast<ptrdiff_t>(slot) * nDiskAddrs * static_cast<int>(sizeof(Entry));
  int k = 0;
  bool changed = false;
  if (r.isBroken())
    changed |= storeIfChanged(base + sizeof(Entry) * k++, brokenMark);
  else
    for (; k < r.nValidDiskAddrs; k++)
      changed |= storeIfChanged(base + sizeof(Entry) * k, entryOf(r.da[k], arrayP));
  for (; k < nDiskAddrs; k++)
    changed |= storeIfChanged(base + sizeof(Entry) * k, invalidMark);
  return changed;
}

}  // namespace

bool RepDiskAddr::putIntoArray96(DiskAddr96 *arrayP, int slot, int nDiskAddrs) const
{
  return putSlot(*this, arrayP, slot, nDiskAddrs, realBrknDiskAddr96, realInvDiskAddr96);
}

bool RepDiskAddr::putIntoArray48(DiskAddr48 *arrayP, int slot, int nDiskAddrs) const
{
  return putSlot(*this, arrayP, slot, nDiskAddrs, realBrknDiskAddr48, realInvDiskAddr48);
}

int RepDiskAddr::exportDA(char *p, int len, int daSize) const
{
  LOGASSERT_TEXT(p != nullptr, "p != __null");
  checkWidth(daSize);
  if (isBroken())
  {
    if (len < 2)
      return 0;
    uint16_t count = 0xFFFF;
    memcpy(p, &count, 2);
    return 2;
  }
  int need = 2 + daSize * nValidDiskAddrs;
  if (len < need)
    return 0;
  uint16_t count = nValidDiskAddrs;
  memcpy(p, &count, 2);
  for (int i = 0; i < nValidDiskAddrs; i++)
  {
    if (daSize == 6)
    {
      DiskAddr48 n = narrow(da[i]);
      memcpy(p + 2 + 6 * i, &n, 6);
    }
    else
      memcpy(p + 2 + 12 * i, &da[i], 12);
  }
  return need;
}

namespace {

// The replicas of an exported form, `count` entries of width daSize at src.
void readReplicas(RepDiskAddr *rP, const char *src, int count, int daSize)
{
  rP->broken = 0;
  rP->nValidDiskAddrs = static_cast<uint8_t>(count);
  for (int i = 0; i < count; i++)
    rP->da[i] = daSize == 6 ? widen(load48(src + 6 * i)) : load96(src + 12 * i);
}

// The count of an exported form: -1 makes the address broken (0), a count
// above 2 too (E_VALIDATE); *moreP tells whether replicas follow.
[[nodiscard]] Errno importCount(RepDiskAddr *rP, uint16_t count, bool *moreP)
{
  *moreP = false;
  if (count == 0xFFFF)
  {
    rP->setBroken();
    return E_OK;
  }
  if (count > RepDiskAddr::MAX_REPLICAS)
  {
    rP->setBroken();
    return E_VALIDATE;
  }
  *moreP = true;
  return E_OK;
}

}  // namespace

Errno RepDiskAddr::importDA(const char *p, int len, int daSize, int otherOrder)
{
  checkWidth(daSize);
  if (len < 2)
    return E_INVAL;
  uint16_t count;
  memcpy(&count, p, 2);
  count = swap16If(count, otherOrder != 0);
  bool more;
  Errno err = importCount(this, count, &more);
  if (!more)
    return err;
  if (len < 2 + daSize * count)
    return E_INVAL;
  readReplicas(this, p + 2, count, daSize);
  return E_OK;
}

Errno RepDiskAddr::importDA(void *ctx, unsigned *statusP, DAByteReader reader, int *consumedP,
                            int daSize, int otherOrder)
{
  checkWidth(daSize);
  *consumedP = 0;
  uint16_t count;
  Errno err = reader(ctx, statusP, 2, &count);
  if (err != E_OK || *statusP != 0)
    return err;
  *consumedP = 2;
  count = swap16If(count, otherOrder != 0);
  bool more;
  err = importCount(this, count, &more);
  if (!more)
  {
    if (err != E_OK)
      *consumedP = 0;
    return err;
  }
  char entries[2 * 12];
  err = reader(ctx, statusP, daSize * count, entries);
  if (err != E_OK || *statusP != 0)
    return err;
  readReplicas(this, entries, count, daSize);
  *consumedP = 2 + daSize * count;
  return E_OK;
}

void RepDiskAddr::incSectorAddress(int64_t delta)
{
  for (int i = 0; i < nValidDiskAddrs && i < MAX_REPLICAS; i++)
    da[i].setSector(da[i].getSector() + static_cast<uint64_t>(delta));
}

uint32_t RepDiskAddr::sum() const
{
  uint32_t s = 0;
  for (int i = 0; i < nValidDiskAddrs && i < MAX_REPLICAS; i++)
  {
    uint32_t w[3];
    memcpy(w, &da[i], sizeof w);
    s += w[0] + w[1] + w[2];
  }
  return s;
}

#ifndef KOVA_KERNEL
int RepDiskAddr::toString(char *buf, int size) const
{
  if (isNULL())
    return snprintf(buf, static_cast<size_t>(size), " NULL");
  if (isBroken())
    return snprintf(buf, static_cast<size_t>(size), " BROKEN");
  if (isDITTO())
    return snprintf(buf, static_cast<size_t>(size), " DITTO");
  int n = 0;
  for (int i = 0; i < nValidDiskAddrs && i < MAX_REPLICAS; i++)
  {
    char one[40];
    da[i].toString(one, sizeof one);
    uint32_t f = da[i].getFlags();
    int room = n < size ? size - n : 0;
    n += snprintf(buf + (n < size ? n : 0), static_cast<size_t>(room), " %s%s%s",
                  (f & DA_FLAG_PREALLOC) != 0 ? "P " : "", (f & DA_FLAG_SAN) != 0 ? "S " : "",
                  one);
  }
  return n;
}
#endif

// ---- fsDiskAddr

#ifndef KOVA_KERNEL
int FormatFSDiskAddr(const fsDiskAddr &a, char *buf, int size)
{
  const size_t room = size > 0 ? static_cast<size_t>(size) : 0;
  if (a.isBroken())
    return snprintf(buf, room, "Broken");
  if (a.nValidDiskAddrs == 0)
    return snprintf(buf, room, "NULL");
  int n = 0;
  // Each piece goes after the last, as far as the buffer reaches.
  auto put = [&](const char *piece) {
    if (n < size)
      (void)snprintf(buf + n, room - static_cast<size_t>(n), "%s", piece);
    n += static_cast<int>(strlen(piece));
  };
  for (int i = 0; i < a.nValidDiskAddrs && i < RepDiskAddr::MAX_REPLICAS; i++)
  {
    const DiskAddr96 &r = a.da[i];
    const uint32_t f = r.isMarker() ? 0 : r.getFlags();
    char one[48];
    (void)snprintf(one, sizeof one, "%s%s%d:%lld ", (f & DA_FLAG_PREALLOC) != 0 ? "P " : "",
                   (f & DA_FLAG_SAN) != 0 ? "S " : "", r.getDiskNum(), static_cast<long long>(r.getSector()));
    put(one);
  }
  char len[16];
  (void)snprintf(len, sizeof len, "len %d", a.nSubblocks);
  put(len);
  return n;
}
#endif

int fsDiskAddr::exportDA(char *p, int len, int daSize) const
{
  int n = RepDiskAddr::exportDA(p, len - 2, daSize);
  if (n == 0)
    return 0;
  uint16_t sb = nSubblocks;
  memcpy(p + n, &sb, 2);
  return n + 2;
}

Errno fsDiskAddr::importDA(void *, unsigned *, DAByteReader, int *)
{
  LOGASSERT_TEXT(false, "\"importDA fsDiskAddr\" == \"not supported\"");
  return E_INVAL;
}

void fsDiskAddr::extractDupReplicasInFGs(const StripeGroup *sgP, fsDiskAddr &kept,
                                         fsDiskAddr &dups) const
{
  const StripeGroupDesc *descP = sgP->getSGDescP();
  auto groupOf = [descP](const DiskAddr96 &a) {
    const SGDiskData *dP = a.isMarker() ? nullptr : descP->getDiskData(a.getDiskNum());
    return dP != nullptr ? dP->failureGroupId : -1;
  };
  for (int i = 0; i < nValidDiskAddrs && i < MAX_REPLICAS; i++)
  {
    int fg = groupOf(da[i]);
    bool dup = false;
    for (int k = 0; k < kept.nValidDiskAddrs && !dup; k++)
    {
      const DiskAddr96 &other = kept.da[k];
      // An unknown failure group (-1) matches only its own disk.
      dup = fg == -1 ? !da[i].isMarker() && !other.isMarker() &&
                         da[i].getDiskNum() == other.getDiskNum()
                     : groupOf(other) == fg;
    }
    if (dup)
      dups.append(da[i]);
    else
      kept.append(da[i]);
  }
}
