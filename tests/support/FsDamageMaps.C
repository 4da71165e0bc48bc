// Damage to the block allocation map of an unmounted file system
// (FsDamage.h): the map file's segments found through its inode, a disk's
// section through the descriptor's disk record, changed through the
// suballocator that owns its layout.
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/classes/basic/Suballocator.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "tests/support/FsDamage.h"

namespace {

bool fail(std::string *whyP, const std::string &why)
{
  if (whyP != nullptr)
    *whyP = why;
  return false;
}

// The region count, segment length, map type and map file inode of the
// storage pool in descriptor slot `pool`: the descriptor's own figures
// before pools had records.
bool poolMap(const StripeGroupDesc &d, int pool, int64_t *regionsP, int64_t *segBytesP, int *typeP, uint32_t *inodeP)
{
  *regionsP = d.nAllocRegions;
  *typeP = d.blockMapType;
  *segBytesP = d.bytesPerAllocSegment;
  *inodeP = INODENUM_BLOCKALLOC_FILE;
  if (d.curFmtVersion <= 900 || d.poolDataP == nullptr || d.maxSGPoolItems <= 0)
    return pool == 0;
  if (pool < 0 || pool >= d.maxSGPoolItems || d.poolDataP[pool].poolStatus == PoolNotInUse)
    return false;
  const SGPoolData &p = d.poolDataP[pool];
  *regionsP = p.nAllocRegions;
  *segBytesP = p.bytesPerAllocSegment;
  *typeP = p.blockMapType;
  if (pool != 0)
  {
    if (p.allocMapInode < 0)
      return false;
    *inodeP = static_cast<uint32_t>(p.allocMapInode);
  }
  return true;
}

}  // namespace

int FsDamage::fileBlockBytes(const std::string &inode) const
{
  const auto *ip = reinterpret_cast<const Inode *>(inode.data());
  return (1 << IB_fblockSize.get(ip->flagBits)) * subblockSize;
}

const SGDiskData *FsDamage::mapDisk(uint32_t disk, std::string *whyP) const
{
  if (desc == nullptr)
    return fail(whyP, "no descriptor decoded"), nullptr;
  const SGDiskData *dd = disk >= 1 && static_cast<int>(disk) <= desc->nDiskDataItems
                           ? desc->getDiskData(static_cast<int>(disk)) : nullptr;
  if (dd == nullptr)
    return fail(whyP, "no disk " + std::to_string(disk)), nullptr;
  return dd;
}

std::vector<FsDamage::Place> FsDamage::blockMapPlaces(uint32_t disk, uint64_t sector, int *inSectionP,
                                                      int *segBytesP, std::string *whyP)
{
  std::vector<Place> out;
  const SGDiskData *dd = mapDisk(disk, whyP);
  if (dd == nullptr)
    return out;
  const StripeGroupDesc &d = *desc;
  int64_t nRegions = 0, bytes = 0;
  uint32_t mapInode = 0;
  int mapType = 0;
  if (!poolMap(d, d.diskPoolId(dd) & 0xFFFF, &nRegions, &bytes, &mapType, &mapInode))
    return fail(whyP, "disk " + std::to_string(disk) + " in no pool with a map"), out;
  const int64_t spb = d.subblocksPerFullBlock;
  const int64_t sps = subblockSize / sectorBytes;
  const int64_t bits = dd->allocBitsPerRegion;
  if (nRegions <= 0 || spb <= 0 || sps <= 0 || bits < spb || bytes < AllocSegHeaderLen)
    return fail(whyP, "a map of no usable geometry"), out;
  // The map's region and subblock of the sector, as the allocator maps
  // them for either map type.
  const int64_t sub = (static_cast<int64_t>(sector) + dd->alignSectors) / sps;
  int64_t region = 0, block = 0;
  if (mapType == 0)
  {
    block = sub / spb / nRegions;
    region = sub / spb % nRegions;
  }
  else
  {
    region = sub / spb / (bits / spb);
    block = sub / spb % (bits / spb);
  }
  if (region >= nRegions)
    return fail(whyP, "a sector past the disk's regions"), out;
  *inSectionP = static_cast<int>(block * spb + sub % spb);
  const int64_t record = region + static_cast<int64_t>(dd->allocSegNum) * nRegions;
  const std::string map = readInode(mapInode, whyP);
  if (map.empty())
    return out;
  const int64_t segBytes = (bytes + sectorBytes - 1) / sectorBytes * sectorBytes;
  const int64_t perBlock = fileBlockBytes(map) / segBytes;
  if (perBlock <= 0)
    return fail(whyP, "segments longer than the map's blocks"), out;
  out = fileBlock(map, record / perBlock, 0, whyP);
  for (Place &p : out)
    p.offset += record % perBlock * segBytes;
  *segBytesP = static_cast<int>(segBytes);
  return out;
}

template <typename Change>
bool FsDamage::changeSegment(const std::vector<Place> &places, int segBytes, Change change, std::string *whyP)
{
  if (places.empty())
    return false;
  std::string image = readAt(places[0], static_cast<size_t>(segBytes));
  AllocSegHeader *h = AllocSegHeader::of(image.data());
  if (image.empty() || h->magic.get() != AllocSegMagic || h->dataLen.get() > static_cast<uint32_t>(segBytes))
    return fail(whyP, "not a segment of the map");
  if (!change(image.data(), h))
    return false;
  // Resealed as the segment's writers seal it: over dataLen bytes without
  // the checksum word.
  if (h->checksum.get() != AllocSegNoChecksum)
    h->checksum.set(CalcChecksum(image.data(), static_cast<int>(h->dataLen.get()), offsetof(AllocSegHeader, checksum)));
  for (const Place &p : places)
    if (!writeAt(p, image))
      return fail(whyP, "cannot write a replica of the segment");
  return true;
}

bool FsDamage::blockMapFree(uint32_t disk, uint64_t sector, bool *freeP, std::string *whyP)
{
  int in = 0, segBytes = 0;
  const std::vector<Place> places = blockMapPlaces(disk, sector, &in, &segBytes, whyP);
  if (places.empty())
    return false;
  std::string image = readAt(places[0], static_cast<size_t>(segBytes));
  if (image.empty())
    return fail(whyP, "cannot read the segment");
  BaseSuballocator sa = mapDisk(disk, whyP)->suballoc;
  Bit bit = ZeroBit;
  if (sa.testSubblock(in, reinterpret_cast<SuballocData *>(image.data()), &bit) != E_OK)
    return fail(whyP, "a subblock outside the section");
  *freeP = bit != ZeroBit;
  return true;
}

// Changes a disk's section through `mark` (which sees the suballocator
// and the area), the segment's sums moved by the section's change.
template <typename Mark>
bool markSection(const SGDiskData *dd, char *segP, AllocSegHeader *h, Mark mark)
{
  BaseSuballocator sa = dd->suballoc;
  auto *areaP = reinterpret_cast<SuballocData *>(segP);
  int u0 = 0, f0 = 0, u1 = 0, f1 = 0, run = 0;
  sa.getTotalFreeSpace(areaP, &u0, &f0, &run);
  if (!mark(sa, areaP))
    return false;
  sa.getTotalFreeSpace(areaP, &u1, &f1, &run);
  h->totalSpace.set(static_cast<uint32_t>(static_cast<int64_t>(h->totalSpace.get()) + (u1 + f1) - (u0 + f0)));
  // The word at 28 holds the fragmented free space.
  h->totalUnfragSpace.set(static_cast<uint32_t>(static_cast<int64_t>(h->totalUnfragSpace.get()) + f1 - f0));
  return true;
}

bool FsDamage::flipBlockMapBit(uint32_t disk, uint64_t sector, std::string *whyP)
{
  int in = 0, segBytes = 0;
  const std::vector<Place> places = blockMapPlaces(disk, sector, &in, &segBytes, whyP);
  const SGDiskData *dd = mapDisk(disk, whyP);
  return dd != nullptr && changeSegment(places, segBytes, [&](char *segP, AllocSegHeader *h) {
    return markSection(dd, segP, h, [&](BaseSuballocator &sa, SuballocData *areaP) {
      Bit bit = ZeroBit;
      if (sa.testSubblock(in, areaP, &bit) != E_OK)
        return fail(whyP, "a subblock outside the section");
      if ((bit != ZeroBit ? sa.markInUse(in, 1, areaP) : sa.markFree(in, 1, areaP)) != E_OK)
        return fail(whyP, "the section refused the change");
      return true;
    });
  }, whyP);
}

bool FsDamage::leakBlocks(uint32_t disk, int blocks, std::vector<uint64_t> *sectorsP, std::string *whyP)
{
  const SGDiskData *dd = mapDisk(disk, whyP);
  if (dd == nullptr)
    return false;
  const int spb = desc->subblocksPerFullBlock;
  const int64_t sps = subblockSize / sectorBytes;
  // Whole free blocks from the disk's end down, each found through the
  // map of its own sector.
  sectorsP->clear();
  const int64_t diskBlocks = (dd->nSectors + dd->alignSectors) / sps / spb;
  for (int64_t b = diskBlocks - 1; b >= 0 && static_cast<int>(sectorsP->size()) < blocks; b--)
  {
    if (b * spb * sps < dd->alignSectors)
      break;
    const uint64_t sector = static_cast<uint64_t>(b * spb * sps - dd->alignSectors);
    int in = 0, segBytes = 0;
    std::string why;
    const std::vector<Place> places = blockMapPlaces(disk, sector, &in, &segBytes, &why);
    if (places.empty())
      continue;
    bool wasFree = false;
    bool done = changeSegment(places, segBytes, [&](char *segP, AllocSegHeader *h) {
      return markSection(dd, segP, h, [&](BaseSuballocator &sa, SuballocData *areaP) {
        for (int s = 0; s < spb; s++)
        {
          Bit bit = ZeroBit;
          if (sa.testSubblock(in + s, areaP, &bit) != E_OK || bit == ZeroBit)
            return false;
        }
        wasFree = true;
        return sa.markInUse(in, spb, areaP) == E_OK;
      });
    }, &why);
    if (done)
      sectorsP->push_back(sector);
    else if (wasFree)
      return fail(whyP, why);
  }
  if (static_cast<int>(sectorsP->size()) < blocks)
    return fail(whyP, "not enough free blocks on the disk");
  return true;
}

bool FsDamage::segmentChecks(const Place &p, int segBytes) const
{
  const std::string image = readAt(p, static_cast<size_t>(segBytes));
  if (image.size() < sizeof(AllocSegHeader))
    return false;
  const AllocSegHeader *h = AllocSegHeader::of(image.data());
  const uint32_t len = h->dataLen.get();
  if (h->magic.get() != AllocSegMagic || len < sizeof(AllocSegHeader) || len > image.size())
    return false;
  return h->checksum.get() == AllocSegNoChecksum ||
         h->checksum.get() == CalcChecksum(image.data(), static_cast<int>(len), offsetof(AllocSegHeader, checksum));
}

bool FsDamage::lastFreeBlock(uint32_t disk, uint64_t *sectorP, std::string *whyP)
{
  const SGDiskData *dd = mapDisk(disk, whyP);
  if (dd == nullptr)
    return false;
  const int spb = desc->subblocksPerFullBlock;
  const int64_t sps = subblockSize / sectorBytes;
  for (int64_t b = (dd->nSectors + dd->alignSectors) / sps / spb - 1; b >= 0 && b * spb * sps >= dd->alignSectors; b--)
  {
    bool whole = true;
    for (int s = 0; s < spb && whole; s++)
    {
      bool free = false;
      whole = blockMapFree(disk, static_cast<uint64_t>((b * spb + s) * sps - dd->alignSectors), &free, whyP) && free;
    }
    if (whole)
    {
      *sectorP = static_cast<uint64_t>(b * spb * sps - dd->alignSectors);
      return true;
    }
  }
  return fail(whyP, "no wholly free block on the disk");
}

bool FsDamage::segmentSumsAgree(uint32_t disk, uint64_t sector, std::string *whyP)
{
  int in = 0, segBytes = 0;
  const std::vector<Place> places = blockMapPlaces(disk, sector, &in, &segBytes, whyP);
  const SGDiskData *mine = mapDisk(disk, whyP);
  if (places.empty() || mine == nullptr)
    return false;
  std::string image = readAt(places[0], static_cast<size_t>(segBytes));
  if (image.empty())
    return fail(whyP, "cannot read the segment");
  int64_t total = 0, frag = 0;
  for (int k = 1; k <= desc->nDiskDataItems; k++)
  {
    const SGDiskData *dd = desc->getDiskData(k);
    if (dd == nullptr || desc->diskPoolId(dd) != desc->diskPoolId(mine) || dd->allocSegNum != mine->allocSegNum ||
        dd->nSectors <= 0)
      continue;
    BaseSuballocator sa = dd->suballoc;
    int u = 0, f = 0, run = 0;
    sa.getTotalFreeSpace(reinterpret_cast<SuballocData *>(image.data()), &u, &f, &run);
    total += u + f;
    frag += f;
  }
  const AllocSegHeader *h = AllocSegHeader::of(image.data());
  if (h->totalSpace.get() != total || h->totalUnfragSpace.get() != frag)
    return fail(whyP, "header sums " + std::to_string(h->totalSpace.get()) + "/" +
                      std::to_string(h->totalUnfragSpace.get()) + ", sections " + std::to_string(total) + "/" +
                      std::to_string(frag));
  return true;
}

std::vector<FsDamage::Place> FsDamage::inodeMapPlaces(uint32_t ino, int *elementP, int *recBytesP,
                                                      std::string *whyP)
{
  std::vector<Place> out;
  if (desc == nullptr)
    return fail(whyP, "no descriptor decoded"), out;
  const SGInodeMapLayout &l = desc->imapLayout;
  const int64_t R = l.nRegions, B = l.nBitsPerSegment, S = l.nBitsPerSubsegment;
  if (R <= 0 || B <= 0 || (l.imType == 1 && S <= 0) || (l.imType != 0 && l.imType != 1))
    return fail(whyP, "an inode map of no usable layout"), out;
  // The inverse of the map's placement of an inode number, for either
  // layout.
  const int64_t W = R * B;
  const int64_t s = ino / W;
  const int64_t rest = ino % W;
  int64_t r = 0, e = 0;
  if (l.imType == 0)
  {
    e = rest / R;
    r = rest % R;
  }
  else
  {
    const int64_t V = R * S;
    r = rest % V / S;
    e = rest / V * S + rest % V % S;
  }
  const int64_t record = s * R + r;
  const std::string map = readInode(INODENUM_IALLOC_FILE, whyP);
  if (map.empty())
    return out;
  const int64_t bytes = IAllocHeaderLen + 4 * ((B * 2 + 31) / 32);
  const int64_t recBytes = (bytes + sectorBytes - 1) / sectorBytes * sectorBytes;
  const int64_t perBlock = fileBlockBytes(map) / recBytes;
  if (perBlock <= 0)
    return fail(whyP, "records longer than the map's blocks"), out;
  out = fileBlock(map, record / perBlock, 0, whyP);
  for (Place &p : out)
    p.offset += record % perBlock * recBytes;
  *elementP = static_cast<int>(e);
  *recBytesP = static_cast<int>(bytes);
  return out;
}

bool FsDamage::inodeMapState(uint32_t ino, int *stateP, std::string *whyP)
{
  int e = 0, bytes = 0;
  const std::vector<Place> places = inodeMapPlaces(ino, &e, &bytes, whyP);
  if (places.empty())
    return false;
  const std::string rec = readAt(places[0], static_cast<size_t>(bytes));
  if (rec.size() < sizeof(IAllocRecordHeader) || LoadBe32(rec.data()) != IAllocMagic)
    return fail(whyP, "not a record of the inode map");
  const uint32_t word = LoadBe32(rec.data() + IAllocHeaderLen + 4 * (e / 16));
  *stateP = static_cast<int>(word >> (30 - 2 * (e % 16)) & 3);
  return true;
}

bool FsDamage::setInodeMapState(uint32_t ino, int state, std::string *whyP)
{
  int e = 0, bytes = 0;
  const std::vector<Place> places = inodeMapPlaces(ino, &e, &bytes, whyP);
  if (places.empty())
    return false;
  std::string rec = readAt(places[0], static_cast<size_t>(bytes));
  const auto *h = reinterpret_cast<const IAllocRecordHeader *>(rec.data());
  if (rec.size() < sizeof *h || h->magic.get() != IAllocMagic || h->length.get() != static_cast<uint32_t>(bytes))
    return fail(whyP, "not a record of the inode map");
  char *wordP = rec.data() + IAllocHeaderLen + 4 * (e / 16);
  const int shift = 30 - 2 * (e % 16);
  StoreBe32(wordP, (LoadBe32(wordP) & ~(3u << shift)) | (static_cast<uint32_t>(state & 3) << shift));
  // Resealed as the map's writers seal it: over `length` bytes without the
  // checksum word.
  if (LoadBe32(rec.data() + IAllocChecksumOffset) != IAllocNoChecksum)
    StoreBe32(rec.data() + IAllocChecksumOffset, CalcChecksum(rec.data(), bytes, IAllocChecksumOffset));
  for (const Place &p : places)
    if (!writeAt(p, rec))
      return fail(whyP, "cannot write a replica of the record");
  return true;
}
