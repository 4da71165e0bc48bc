// Damage to an unmounted file system's disk files (FsDamage.h).
#include "tests/support/FsDamage.h"

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <unistd.h>

#include "qx/classes/basic/Checksum.h"
#include "qx/classes/basic/Suballocator.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/Direct.h"
#include "qx/fs/format/Inode.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/stripe/SGDescHeader.h"
#include "tests/support/DiskImage.h"

namespace {

bool fail(std::string *whyP, const std::string &why)
{
  if (whyP != nullptr)
    *whyP = why;
  return false;
}

}  // namespace

FsDamage::FsDamage(std::vector<std::string> diskPaths) : paths(std::move(diskPaths)) {}

FsDamage::~FsDamage()
{
  if (desc != nullptr)
    desc->recycle();
}

std::string FsDamage::readAt(const Place &p, size_t len) const
{
  if (p.file < 0 || p.file >= static_cast<int>(paths.size()))
    return "";
  const int fd = ::open(paths[p.file].c_str(), O_RDONLY);
  if (fd < 0)
    return "";
  std::string bytes(len, '\0');
  const ssize_t n = pread(fd, bytes.data(), len, static_cast<off_t>(p.offset));
  close(fd);
  return n == static_cast<ssize_t>(len) ? bytes : "";
}

bool FsDamage::writeAt(const Place &p, const std::string &bytes) const
{
  return p.file >= 0 && p.file < static_cast<int>(paths.size()) && patchImage(paths[p.file], p.offset, bytes);
}

bool FsDamage::address(const char *arrayP, int index, Place *outP) const
{
  DiskAddr96 a;
  if (addrBytes == 12)
    memcpy(&a, arrayP + static_cast<size_t>(index) * 12, 12);
  else
  {
    DiskAddr48 n;
    memcpy(&n, arrayP + static_cast<size_t>(index) * 6, 6);
    a = n;
  }
  const int disk = a.getDiskNum();
  if (a.isMarker() || disk < 1 || disk > static_cast<int>(paths.size()))
    return false;
  *outP = Place{disk - 1, static_cast<long long>(a.getSector()) * sectorBytes};
  return true;
}

bool FsDamage::open(std::string *whyP)
{
  std::string image;
  if (paths.empty() || !readImage(paths[0], &image))
    return fail(whyP, "cannot read the first disk file");
  const long long at = findSector(image, [](const unsigned char *p, size_t room) {
    return room >= sizeof(SGDescHeader) && imageBe32(p) == SGDescMagic;
  });
  if (at < 0)
    return fail(whyP, "no descriptor on " + paths[0]);
  SGDescHeader h;
  memcpy(&h, image.data() + at, sizeof h);
  sectorBytes = h.sectorSize.get() > 0 ? static_cast<int>(h.sectorSize.get()) : 512;
  addrBytes = static_cast<int>(h.diskAddrSize.get());
  inodeBytes = static_cast<int>(h.inodeSize.get());
  const int spib = h.subblocksPerInodeBlock.get() > 0 ? h.subblocksPerInodeBlock.get()
                                                       : static_cast<int>(h.subblocksPerFullBlock.get());
  inodeBlockBytes = spib * static_cast<int>(h.subblockSize.get());
  subblockSize = static_cast<int>(h.subblockSize.get());
  indBlockBytes = static_cast<int>(h.indirectBlockSize.get());
  fullBlockBytes = static_cast<int>(h.subblocksPerFullBlock.get()) * static_cast<int>(h.subblockSize.get());
  dirBlockBytes = std::min(static_cast<int>(h.subblocksPerDirBlock.get()) * static_cast<int>(h.subblockSize.get()),
                           MAX_DIRBLOCK_SIZE);
  if ((addrBytes != 6 && addrBytes != 12) || inodeBytes <= 0 || fullBlockBytes <= 0 || dirBlockBytes <= 0 || inodeBlockBytes < inodeBytes || indBlockBytes <= 0 ||
      h.nInode0Addrs.get() < 1)
    return fail(whyP, "a descriptor header of no usable geometry");
  // The inode file's own inode: the addresses after the header and the
  // file system's name.
  const size_t nameLen = h.nameLen.get();
  Place p;
  if (at + sizeof h + nameLen + static_cast<size_t>(addrBytes) > image.size() ||
      !address(image.data() + at + sizeof h + nameLen, 0, &p))
    return fail(whyP, "no address of the inode file's inode");
  inode0 = readAt(p, static_cast<size_t>(inodeBytes));
  if (inode0.empty() || !inodeChecks(inode0))
    return fail(whyP, "the inode file's inode does not check");
  // The whole descriptor through its decoder, for the disk records.
  const size_t total = h.totalSize.get();
  if (total < sizeof h || at + total > image.size())
    return fail(whyP, "a descriptor longer than its disk");
  std::string copy = image.substr(static_cast<size_t>(at), total);
  desc = std::make_unique<StripeGroupDesc>();
  if (desc->readFromBuf(copy.data(), static_cast<int>(total), nullptr, -1, nullptr) != E_OK)
    return fail(whyP, "the descriptor does not decode");
  return true;
}

bool FsDamage::inodeChecks(const std::string &image)
{
  if (image.size() < sizeof(Inode))
    return false;
  const uint32_t stored = LoadBe32(image.data() + Inode::checksumOffset);
  return stored == NoChecksumWord ||
         stored == CalcChecksum(image.data(), static_cast<int>(image.size()), Inode::checksumOffset);
}

std::vector<FsDamage::Place> FsDamage::fileBlock(const std::string &inode, int64_t block, int stopLevel,
                                                 std::string *whyP)
{
  std::vector<Place> out;
  const auto *ip = reinterpret_cast<const Inode *>(inode.data());
  const int level = IB_indirectionLevel.get(ip->statusLevel);
  const int dataReps = ip->maxDataReplicas > 0 ? ip->maxDataReplicas : 1;
  const int metaReps = ip->maxMetadataReplicas > 0 ? ip->maxMetadataReplicas : 1;
  const int hdr = addrBytes == 12 ? Inode::headerLen96 : Inode::headerLen48;
  const int inodeSlots = (inodeBytes - hdr) / addrBytes;
  const int indSlots = IndirectBlock::entriesPerBlock(indBlockBytes, addrBytes);
  if (level < 1 || inodeSlots <= 0 || indSlots <= 0)
    return fail(whyP, "a file of no block tree"), out;
  // Data blocks under one block of each level below the inode's.
  std::vector<int64_t> under(static_cast<size_t>(level), 1);
  for (int k = 1; k < level; k++)
    under[k] = under[k - 1] * (indSlots / (k == 1 ? dataReps : metaReps));
  std::string array = inode.substr(static_cast<size_t>(hdr));
  int64_t rest = block;
  for (int k = level; k >= 1; k--)
  {
    const int reps = k == 1 ? dataReps : metaReps;
    const int64_t slot = rest / under[k - 1];
    rest %= under[k - 1];
    const int slots = (k == level ? inodeSlots : indSlots) / reps;
    if (slot >= slots)
      return fail(whyP, "beyond the file's tree"), out;
    std::vector<Place> places;
    for (int r = 0; r < reps; r++)
    {
      Place p;
      if (address(array.data(), static_cast<int>(slot * reps + r), &p))
        places.push_back(p);
    }
    if (places.empty())
      return fail(whyP, "a hole in the file"), out;
    if (k == 1 || k - 1 == stopLevel)
      return places;
    std::string ind = readAt(places[0], static_cast<size_t>(indBlockBytes));
    if (ind.empty() || imageBe32(reinterpret_cast<const unsigned char *>(ind.data())) != IndBlockMagic)
      return fail(whyP, "an indirect block that is not one"), out;
    array = ind.substr(IndirectBlock::headerLen);
  }
  return out;
}

std::vector<FsDamage::Place> FsDamage::inodePlaces(uint32_t ino, std::string *whyP)
{
  const int64_t byte = static_cast<int64_t>(ino) * inodeBytes;
  const int64_t block = byte / inodeBlockBytes;
  std::vector<Place> places = fileBlock(inode0, block, 0, whyP);
  for (Place &p : places)
    p.offset += byte % inodeBlockBytes;
  return places;
}

std::string FsDamage::readInode(uint32_t ino, std::string *whyP)
{
  std::vector<Place> places = inodePlaces(ino, whyP);
  return places.empty() ? "" : readAt(places[0], static_cast<size_t>(inodeBytes));
}

template <typename Change>
bool FsDamage::changeInode(uint32_t ino, Change change, std::string *whyP)
{
  std::vector<Place> places = inodePlaces(ino, whyP);
  if (places.empty())
    return false;
  for (const Place &p : places)
  {
    std::string image = readAt(p, static_cast<size_t>(inodeBytes));
    if (image.empty())
      return fail(whyP, "cannot read a replica of the inode");
    change(image.data());
    if (!writeAt(p, image))
      return fail(whyP, "cannot write a replica of the inode");
  }
  return true;
}

bool FsDamage::setLinkCount(uint32_t ino, uint16_t links, std::string *whyP)
{
  return changeInode(ino, [&](char *p) {
    reinterpret_cast<Inode *>(p)->nlink.set(links);
    Inode::reseal(p, inodeBytes);
  }, whyP);
}

bool FsDamage::setFileset(uint32_t ino, uint32_t filesetId, bool rootFlag, std::string *whyP)
{
  return changeInode(ino, [&](char *p) {
    auto *ip = reinterpret_cast<Inode *>(p);
    ip->filesetId.set(filesetId);
    IB_filesetRoot.set(ip->hashBits, rootFlag ? 1 : 0);
    Inode::reseal(p, inodeBytes);
  }, whyP);
}

bool FsDamage::setFileSize(uint32_t ino, uint64_t size, std::string *whyP)
{
  return changeInode(ino, [&](char *p) {
    reinterpret_cast<Inode *>(p)->fileSize.set(size);
    Inode::reseal(p, inodeBytes);
  }, whyP);
}

bool FsDamage::setReplicaCounts(uint32_t ino, uint8_t data, uint8_t metadata, std::string *whyP)
{
  return changeInode(ino, [&](char *p) {
    auto *ip = reinterpret_cast<Inode *>(p);
    ip->currentDataReplicas = data;
    ip->currentMetadataReplicas = metadata;
    Inode::reseal(p, inodeBytes);
  }, whyP);
}

bool FsDamage::setMaxReplicaCounts(uint32_t ino, uint8_t data, uint8_t metadata, std::string *whyP)
{
  return changeInode(ino, [&](char *p) {
    auto *ip = reinterpret_cast<Inode *>(p);
    ip->maxDataReplicas = data;
    ip->maxMetadataReplicas = metadata;
    Inode::reseal(p, inodeBytes);
  }, whyP);
}

bool FsDamage::setInodeBits(uint32_t ino, int offset, uint8_t bits, std::string *whyP)
{
  if (offset < 0 || offset >= inodeBytes || (offset >= Inode::checksumOffset && offset < Inode::checksumOffset + 4))
    return fail(whyP, "offset " + std::to_string(offset) + " is not a byte of the inode outside its checksum");
  return changeInode(ino, [&](char *p) {
    p[offset] = static_cast<char>(static_cast<uint8_t>(p[offset]) | bits);
    Inode::reseal(p, inodeBytes);
  }, whyP);
}

bool FsDamage::zeroChecksum(uint32_t ino, std::string *whyP)
{
  return changeInode(ino, [](char *p) { reinterpret_cast<Inode *>(p)->checksum.set(0); }, whyP);
}

bool FsDamage::resealInode(uint32_t ino, std::string *whyP)
{
  return changeInode(ino, [&](char *p) { Inode::reseal(p, inodeBytes); }, whyP);
}

std::vector<FsDamage::Place> FsDamage::entryPlaces(uint32_t dirIno, const std::string &name, uint32_t ino,
                                                   std::string *whyP)
{
  std::vector<Place> out;
  const std::string dir = readInode(dirIno, whyP);
  if (dir.empty() || dirBlockBytes <= 0)
    return out;
  const int deType = addrBytes == 12 ? DirEntryInodeNum64 : DirEntryInodeNum32;
  const size_t headLen = deType == DirEntryInodeNum64 ? sizeof(DirEntryHead64) : sizeof(DirEntryHead32);
  const std::string needle = name + std::string(1, '\0');
  const uint64_t size = reinterpret_cast<const Inode *>(dir.data())->fileSize.get();
  for (int64_t b = 0; static_cast<uint64_t>(b) * dirBlockBytes < size; b++)
  {
    std::vector<Place> places = dirBlockPlaces(dirIno, b, whyP);
    if (places.empty())
      continue;
    const std::string blk = readAt(places[0], static_cast<size_t>(dirBlockBytes));
    if (blk.size() < sizeof(DirBlockHeader) ||
        imageBe32(reinterpret_cast<const unsigned char *>(blk.data())) != DirBlockMagic)
      continue;
    for (size_t at = blk.find(needle, sizeof(DirBlockHeader)); at != std::string::npos; at = blk.find(needle, at + 1))
    {
      if (at < sizeof(DirBlockHeader) + headLen)
        continue;
      const size_t entry = at - headLen;
      if (DirInodeNum::getInum(blk.data() + entry, deType) != ino)
        continue;
      for (Place p : places)
      {
        p.offset += static_cast<long long>(entry);
        out.push_back(p);
      }
      return out;
    }
  }
  fail(whyP, "no entry " + name + " of inode " + std::to_string(ino));
  return out;
}

uint32_t FsDamage::entryInode(const Place &p) const
{
  const std::string head = readAt(p, sizeof(DirEntryHead64));
  return head.empty() ? 0 : DirInodeNum::getInum(head.data(), addrBytes == 12 ? DirEntryInodeNum64 : DirEntryInodeNum32);
}

bool FsDamage::setEntryInode(uint32_t dirIno, const std::string &name, uint32_t ino, uint32_t newIno,
                             std::string *whyP)
{
  const std::vector<Place> places = entryPlaces(dirIno, name, ino, whyP);
  if (places.empty())
    return false;
  const int deType = addrBytes == 12 ? DirEntryInodeNum64 : DirEntryInodeNum32;
  for (const Place &p : places)
  {
    std::string head = readAt(p, sizeof(DirEntryHead64));
    if (head.empty())
      return fail(whyP, "cannot read the entry");
    const uint32_t mode = DirInodeNum::getMode(head.data());
    DirInodeNum::set(head.data(), newIno, mode, deType, DirInodeNum::isJunction(head.data()));
    const size_t words = deType == DirEntryInodeNum64 ? 8 : 4;
    if (!writeAt(p, head.substr(0, words)))
      return fail(whyP, "cannot write the entry");
  }
  return true;
}

bool FsDamage::setEntryGeneration(uint32_t dirIno, const std::string &name, uint32_t ino, uint16_t gen,
                                  std::string *whyP)
{
  const std::vector<Place> places = entryPlaces(dirIno, name, ino, whyP);
  if (places.empty())
    return false;
  const long long at = addrBytes == 12 ? offsetof(DirEntryHead64, gen) : offsetof(DirEntryHead32, gen);
  const std::string bytes{static_cast<char>(gen >> 8), static_cast<char>(gen & 0xFF)};
  for (const Place &p : places)
    if (!writeAt(Place{p.file, p.offset + at}, bytes))
      return fail(whyP, "cannot write the entry");
  return true;
}

std::vector<FsDamage::Place> FsDamage::firstIndirectPlaces(uint32_t ino, std::string *whyP)
{
  const std::string inode = readInode(ino, whyP);
  if (inode.empty())
    return {};
  if (IB_indirectionLevel.get(reinterpret_cast<const Inode *>(inode.data())->statusLevel) < 2)
    return fail(whyP, "the file has no indirect block"), std::vector<Place>{};
  return fileBlock(inode, 0, 1, whyP);
}

bool FsDamage::setIndirectOwner(uint32_t ino, uint32_t owner, bool allReplicas, std::string *whyP)
{
  std::vector<Place> places = firstIndirectPlaces(ino, whyP);
  if (places.empty())
    return false;
  if (!allReplicas)
    places.resize(1);
  for (const Place &p : places)
  {
    std::string head = readAt(p, sizeof(IndirectBlock));
    if (head.empty())
      return fail(whyP, "cannot read the indirect block");
    auto *ibP = reinterpret_cast<IndirectBlock *>(head.data());
    // Indirect blocks are written without a checksum word to keep.
    if (ibP->checksum.get() != NoChecksumWord)
      return fail(whyP, "an indirect block with a checksum");
    ibP->ibInodeNum.set(owner);
    if (!writeAt(p, head))
      return fail(whyP, "cannot write the indirect block");
  }
  return true;
}

bool FsDamage::inodeAddress(uint32_t ino, int slot, uint32_t *diskP, uint64_t *sectorP, std::string *whyP)
{
  const std::string image = readInode(ino, whyP);
  if (image.empty())
    return false;
  if (slot < 0 || slotOffset(slot) + addrBytes > inodeBytes)
    return fail(whyP, "no such address slot");
  DiskAddr96 a;
  if (addrBytes == 12)
    memcpy(&a, image.data() + slotOffset(slot), 12);
  else
  {
    DiskAddr48 n;
    memcpy(&n, image.data() + slotOffset(slot), 6);
    a = n;
  }
  if (a.isMarker())
    return fail(whyP, "the slot holds no address");
  *diskP = static_cast<uint32_t>(a.getDiskNum());
  *sectorP = a.getSector();
  return true;
}

bool FsDamage::setInodeAddress(uint32_t ino, int slot, uint32_t disk, uint64_t sector, std::string *whyP)
{
  if (slot < 0 || slotOffset(slot) + addrBytes > inodeBytes)
    return fail(whyP, "no such address slot");
  if (addrBytes == 6 && (disk > 0xFFF || sector > 0xFFFFFFFFu))
    return fail(whyP, "an address that 6 bytes cannot hold");
  const DiskAddr96 wide(disk, sector);
  return changeInode(ino, [&](char *p) {
    if (addrBytes == 12)
      memcpy(p + slotOffset(slot), &wide, 12);
    else
    {
      DiskAddr48 narrow;
      narrow = wide;
      memcpy(p + slotOffset(slot), &narrow, 6);
    }
    Inode::reseal(p, inodeBytes);
  }, whyP);
}

std::vector<FsDamage::Place> FsDamage::dirBlockPlaces(uint32_t dirIno, int64_t block, std::string *whyP)
{
  const std::string dir = readInode(dirIno, whyP);
  if (dir.empty())
    return {};
  // A directory's blocks are its file blocks, each with an address of its
  // own (a directory's file blocks are directory blocks, not full blocks).
  return fileBlock(dir, block, 0, whyP);
}

bool FsDamage::setDirBlockBytes(uint32_t dirIno, int64_t block, int offset, const std::string &bytes,
                                std::string *whyP)
{
  if (offset < 0 || static_cast<size_t>(offset) + bytes.size() > static_cast<size_t>(dirBlockBytes))
    return fail(whyP, "bytes outside the directory block");
  const std::vector<Place> places = dirBlockPlaces(dirIno, block, whyP);
  if (places.empty())
    return false;
  for (Place p : places)
  {
    p.offset += offset;
    if (!writeAt(p, bytes))
      return fail(whyP, "cannot write the directory block");
  }
  return true;
}

std::vector<FsDamage::Place> FsDamage::descriptorPlaces() const
{
  std::vector<Place> out;
  for (size_t f = 0; f < paths.size(); f++)
  {
    std::string image;
    if (!readImage(paths[f], &image))
      continue;
    const long long at = findSector(image, [](const unsigned char *p, size_t room) {
      return room >= sizeof(SGDescHeader) && imageBe32(p) == SGDescMagic;
    });
    if (at >= 0)
      out.push_back(Place{static_cast<int>(f), at});
  }
  return out;
}

bool FsDamage::descriptorChecks(const Place &p) const
{
  const std::string head = readAt(p, sizeof(SGDescHeader));
  if (head.empty())
    return false;
  const uint32_t total = reinterpret_cast<const SGDescHeader *>(head.data())->totalSize.get();
  const std::string image = readAt(p, total);
  if (total < sizeof(SGDescHeader) || image.empty())
    return false;
  const uint32_t stored = LoadBe32(image.data() + SGDescHeader::checksumOffset);
  return stored == SGDescNoChecksum ||
         stored == CalcChecksum(image.data(), static_cast<int>(total), SGDescHeader::checksumOffset);
}

bool FsDamage::setDescriptorField(size_t offset, const std::string &bytes, std::string *whyP)
{
  if (offset < sizeof(uint32_t) || offset + bytes.size() > sizeof(SGDescHeader) ||
      (offset < SGDescHeader::checksumOffset + 4 && offset + bytes.size() > SGDescHeader::checksumOffset))
    return fail(whyP, "not a field of the header but its magic or checksum");
  const std::vector<Place> places = descriptorPlaces();
  if (places.empty())
    return fail(whyP, "no descriptor");
  for (const Place &p : places)
  {
    const std::string head = readAt(p, sizeof(SGDescHeader));
    const uint32_t total = head.empty() ? 0 : reinterpret_cast<const SGDescHeader *>(head.data())->totalSize.get();
    std::string image = total >= sizeof(SGDescHeader) ? readAt(p, total) : "";
    if (image.empty())
      return fail(whyP, "cannot read a descriptor");
    image.replace(offset, bytes.size(), bytes);
    if (LoadBe32(image.data() + SGDescHeader::checksumOffset) != SGDescNoChecksum)
      StoreBe32(image.data() + SGDescHeader::checksumOffset,
                CalcChecksum(image.data(), static_cast<int>(total), SGDescHeader::checksumOffset));
    if (!writeAt(p, image))
      return fail(whyP, "cannot write a descriptor");
  }
  return true;
}

namespace {

// The encoded start of a pool record: its id, then its name as a 16-bit
// length, the bytes and a NUL.
std::string poolRecordStart(int32_t poolId, const std::string &name)
{
  std::string b(4, '\0');
  StoreBe32(b.data(), static_cast<uint32_t>(poolId));
  b += static_cast<char>(name.size() >> 8);
  b += static_cast<char>(name.size() & 0xFF);
  b += name;
  b += '\0';
  return b;
}

}  // namespace

bool FsDamage::poolSummaryInode(const std::string &pool, int32_t *inodeP, std::string *whyP) const
{
  if (desc == nullptr || desc->poolDataP == nullptr)
    return fail(whyP, "no pools decoded");
  for (int i = 0; i < desc->maxSGPoolItems; i++)
  {
    const SGPoolData &p = desc->poolDataP[i];
    if (p.poolStatus != PoolNotInUse && p.poolNameP != nullptr && pool == p.poolNameP)
    {
      *inodeP = p.allocSumInode;
      return true;
    }
  }
  return fail(whyP, "no pool " + pool);
}

bool FsDamage::setPoolSummaryInode(const std::string &pool, int32_t inode, std::string *whyP)
{
  if (desc == nullptr || desc->poolDataP == nullptr)
    return fail(whyP, "no pools decoded");
  const SGPoolData *poolP = nullptr;
  for (int i = 0; i < desc->maxSGPoolItems && poolP == nullptr; i++)
    if (desc->poolDataP[i].poolStatus != PoolNotInUse && desc->poolDataP[i].poolNameP != nullptr &&
        pool == desc->poolDataP[i].poolNameP)
      poolP = &desc->poolDataP[i];
  if (poolP == nullptr)
    return fail(whyP, "no pool " + pool);
  // After the name: regions, segments per region, segment bytes, map
  // type and map inode, then the summary file's inode.
  const std::string start = poolRecordStart(poolP->poolId, pool);
  const size_t fieldAt = start.size() + 5 * sizeof(uint32_t);
  std::string be(4, '\0');
  StoreBe32(be.data(), static_cast<uint32_t>(inode));
  const std::vector<Place> places = descriptorPlaces();
  if (places.empty())
    return fail(whyP, "no descriptor");
  for (const Place &p : places)
  {
    const std::string head = readAt(p, sizeof(SGDescHeader));
    const uint32_t total = head.empty() ? 0 : reinterpret_cast<const SGDescHeader *>(head.data())->totalSize.get();
    std::string image = total >= sizeof(SGDescHeader) ? readAt(p, total) : "";
    const size_t at = image.find(start, sizeof(SGDescHeader));
    if (at == std::string::npos || at + fieldAt + 4 > image.size() ||
        static_cast<int32_t>(LoadBe32(image.data() + at + fieldAt)) != poolP->allocSumInode)
      return fail(whyP, "the pool's record is not where it was looked for");
    image.replace(at + fieldAt, 4, be);
    if (LoadBe32(image.data() + SGDescHeader::checksumOffset) != SGDescNoChecksum)
      StoreBe32(image.data() + SGDescHeader::checksumOffset,
                CalcChecksum(image.data(), static_cast<int>(total), SGDescHeader::checksumOffset));
    if (!writeAt(p, image))
      return fail(whyP, "cannot write a descriptor");
  }
  return true;
}

bool FsDamage::removeEntry(uint32_t dirIno, const std::string &name, std::string *whyP)
{
  const std::string dir = readInode(dirIno, whyP);
  if (dir.empty() || desc == nullptr)
    return fail(whyP, desc == nullptr ? "no descriptor decoded" : "no directory inode");
  DirLayout layout;
  layout.init(desc.get(), desc->subblocksPerDirBlock);
  const uint64_t size = reinterpret_cast<const Inode *>(dir.data())->fileSize.get();
  const uint32_t fold = foldName(name.c_str());
  for (int64_t b = 0; static_cast<uint64_t>(b) * dirBlockBytes < size; b++)
  {
    const std::vector<Place> places = dirBlockPlaces(dirIno, b, whyP);
    if (places.empty())
      continue;
    std::string blk = readAt(places[0], static_cast<size_t>(dirBlockBytes));
    Direct d;
    if (blk.empty() || d.dinitContig(&layout, nullptr, FileUID(), b, blk.data(), dirBlockBytes, 1, 0) != E_OK)
      continue;
    DirEntryRef start = 0;
    int elen = 0, merged = 0;
    if (d.dquery(name.c_str(), fold, nullptr, &start, &elen, &merged, nullptr) != E_OK)
      continue;
    if (d.ddelete(name.c_str(), fold, start, merged) != E_OK)
      return fail(whyP, "the block refused the removal");
    for (const Place &p : places)
      if (!writeAt(p, blk))
        return fail(whyP, "cannot write the directory block");
    return true;
  }
  return fail(whyP, "no entry " + name);
}

bool FsDamage::decodeAddress(const char *p, uint32_t *diskP, uint64_t *sectorP) const
{
  DiskAddr96 a;
  if (addrBytes == 12)
    memcpy(&a, p, 12);
  else
  {
    DiskAddr48 n;
    memcpy(&n, p, 6);
    a = n;
  }
  if (a.isMarker())
    return false;
  *diskP = static_cast<uint32_t>(a.getDiskNum());
  *sectorP = a.getSector();
  return true;
}

bool FsDamage::encodeAddress(char *p, uint32_t disk, uint64_t sector) const
{
  if (addrBytes == 6 && (disk > 0xFFF || sector > 0xFFFFFFFFu))
    return false;
  const DiskAddr96 wide(disk, sector);
  if (addrBytes == 12)
    memcpy(p, &wide, 12);
  else
  {
    DiskAddr48 narrow;
    narrow = wide;
    memcpy(p, &narrow, 6);
  }
  return true;
}

int FsDamage::indirectSlotOffset(int slot) const
{
  return IndirectBlock::headerLen + slot * addrBytes;
}

bool FsDamage::indirectAddress(uint32_t ino, int slot, uint32_t *diskP, uint64_t *sectorP, std::string *whyP)
{
  const std::vector<Place> places = firstIndirectPlaces(ino, whyP);
  if (places.empty())
    return false;
  if (slot < 0 || indirectSlotOffset(slot) + addrBytes > indBlockBytes)
    return fail(whyP, "no such address slot");
  const std::string a = readAt(Place{places[0].file, places[0].offset + indirectSlotOffset(slot)},
                               static_cast<size_t>(addrBytes));
  if (a.empty() || !decodeAddress(a.data(), diskP, sectorP))
    return fail(whyP, "the slot holds no address");
  return true;
}

bool FsDamage::setIndirectAddress(uint32_t ino, int slot, uint32_t disk, uint64_t sector, std::string *whyP)
{
  const std::vector<Place> places = firstIndirectPlaces(ino, whyP);
  if (places.empty())
    return false;
  if (slot < 0 || indirectSlotOffset(slot) + addrBytes > indBlockBytes)
    return fail(whyP, "no such address slot");
  std::string a(static_cast<size_t>(addrBytes), '\0');
  if (!encodeAddress(a.data(), disk, sector))
    return fail(whyP, "an address that 6 bytes cannot hold");
  for (const Place &p : places)
  {
    // Indirect blocks are written without a checksum word to keep.
    const std::string head = readAt(p, sizeof(IndirectBlock));
    if (head.empty() || reinterpret_cast<const IndirectBlock *>(head.data())->checksum.get() != NoChecksumWord)
      return fail(whyP, "an indirect block with a checksum");
    if (!writeAt(Place{p.file, p.offset + indirectSlotOffset(slot)}, a))
      return fail(whyP, "cannot write the indirect block");
  }
  return true;
}
