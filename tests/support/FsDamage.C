// Damage to an unmounted file system's disk files (FsDamage.h).
#include "tests/support/FsDamage.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "qx/classes/basic/Checksum.h"
#include "qx/fs/IndirectBlock.h"
#include "qx/fs/Inode.h"
#include "qx/fs/fsDiskAddr.h"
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
  indBlockBytes = static_cast<int>(h.indirectBlockSize.get());
  if ((addrBytes != 6 && addrBytes != 12) || inodeBytes <= 0 || inodeBlockBytes < inodeBytes || indBlockBytes <= 0 ||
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

std::vector<FsDamage::Place> FsDamage::inodeFileBlock(int64_t block, std::string *whyP)
{
  std::vector<Place> out;
  const auto *ip = reinterpret_cast<const Inode *>(inode0.data());
  const int level = IB_indirectionLevel.get(ip->statusLevel);
  const int dataReps = ip->maxDataReplicas > 0 ? ip->maxDataReplicas : 1;
  const int metaReps = ip->maxMetadataReplicas > 0 ? ip->maxMetadataReplicas : 1;
  const int hdr = addrBytes == 12 ? Inode::headerLen96 : Inode::headerLen48;
  const int inodeSlots = (inodeBytes - hdr) / addrBytes;
  const int indSlots = IndirectBlock::entriesPerBlock(indBlockBytes, addrBytes);
  if (level < 1 || inodeSlots <= 0 || indSlots <= 0)
    return fail(whyP, "an inode file of no block tree"), out;
  // Data blocks under one block of each level below the inode's.
  std::vector<int64_t> under(static_cast<size_t>(level), 1);
  for (int k = 1; k < level; k++)
    under[k] = under[k - 1] * (indSlots / (k == 1 ? dataReps : metaReps));
  std::string array = inode0.substr(static_cast<size_t>(hdr));
  int64_t rest = block;
  for (int k = level; k >= 1; k--)
  {
    const int reps = k == 1 ? dataReps : metaReps;
    const int64_t slot = rest / under[k - 1];
    rest %= under[k - 1];
    const int slots = (k == level ? inodeSlots : indSlots) / reps;
    if (slot >= slots)
      return fail(whyP, "beyond the inode file's tree"), out;
    std::vector<Place> places;
    for (int r = 0; r < reps; r++)
    {
      Place p;
      if (address(array.data(), static_cast<int>(slot * reps + r), &p))
        places.push_back(p);
    }
    if (places.empty())
      return fail(whyP, "a hole in the inode file"), out;
    if (k == 1)
      return places;
    std::string ind = readAt(places[0], static_cast<size_t>(indBlockBytes));
    if (ind.empty() || imageBe32(reinterpret_cast<const unsigned char *>(ind.data())) != IndBlockMagic)
      return fail(whyP, "an indirect block of the inode file that is not one"), out;
    array = ind.substr(IndirectBlock::headerLen);
  }
  return out;
}

std::vector<FsDamage::Place> FsDamage::inodePlaces(uint32_t ino, std::string *whyP)
{
  const int64_t byte = static_cast<int64_t>(ino) * inodeBytes;
  const int64_t block = byte / inodeBlockBytes;
  std::vector<Place> places = inodeFileBlock(block, whyP);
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

bool FsDamage::zeroChecksum(uint32_t ino, std::string *whyP)
{
  return changeInode(ino, [](char *p) { reinterpret_cast<Inode *>(p)->checksum.set(0); }, whyP);
}
