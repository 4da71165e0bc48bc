// Damage to the fileset metadata file of an unmounted file system
// (FsDamage.h): its 1 KB slots found through the descriptor's inode of the
// file, a record changed and resealed, or the header's count set.
#include <stddef.h>
#include <string.h>

#include "qx/classes/basic/Checksum.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/fs/format/Inode.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "tests/support/FsDamage.h"

namespace {

bool fail(std::string *whyP, const std::string &why)
{
  if (whyP != nullptr)
    *whyP = why;
  return false;
}

}  // namespace

std::vector<FsDamage::Place> FsDamage::filesetSlotPlaces(int slot, std::string *whyP)
{
  if (desc == nullptr || desc->filesetMetadataFileInode <= 0)
    return fail(whyP, "no fileset metadata file"), std::vector<Place>{};
  const std::string file = readInode(static_cast<uint32_t>(desc->filesetMetadataFileInode), whyP);
  if (file.empty())
    return {};
  const int64_t byte = int64_t{slot} * FILESET_RECORD_SIZE;
  const int blockBytes = fileBlockBytes(file);
  std::vector<Place> places = fileBlock(file, byte / blockBytes, 0, whyP);
  for (Place &p : places)
    p.offset += byte % blockBytes;
  return places;
}

bool FsDamage::changeFilesetRecord(int id, const std::function<void(FilesetDiskRecord *)> &change,
                                   std::string *whyP)
{
  const std::vector<Place> places = filesetSlotPlaces(filesetRecordSlot(id), whyP);
  if (places.empty())
    return false;
  for (const Place &p : places)
  {
    std::string image = readAt(p, FILESET_RECORD_SIZE);
    if (image.size() != FILESET_RECORD_SIZE)
      return fail(whyP, "cannot read the fileset record");
    FilesetDiskRecord rec;
    memcpy(&rec, image.data(), sizeof rec);
    change(&rec);
    // The record's own checksum rule (FilesetRecord.h), kept here so that
    // the tests need none of the file system's metadata code.
    rec.common.checksum.set(
        CalcChecksum(&rec, FILESET_RECORD_SIZE, static_cast<int>(offsetof(FilesetRecordCommon, checksum))));
    if (!writeAt(p, std::string(reinterpret_cast<const char *>(&rec), sizeof rec)))
      return fail(whyP, "cannot write the fileset record");
  }
  return true;
}

bool FsDamage::filesetRecord(int id, FilesetDiskRecord *outP, std::string *whyP)
{
  const std::vector<Place> places = filesetSlotPlaces(filesetRecordSlot(id), whyP);
  if (places.empty())
    return false;
  const std::string image = readAt(places[0], FILESET_RECORD_SIZE);
  if (image.size() != FILESET_RECORD_SIZE)
    return fail(whyP, "cannot read the fileset record");
  memcpy(outP, image.data(), sizeof *outP);
  return true;
}

bool FsDamage::setFilesetHeaderCount(uint32_t n, std::string *whyP)
{
  const std::vector<Place> places = filesetSlotPlaces(0, whyP);
  if (places.empty())
    return false;
  for (const Place &p : places)
  {
    std::string image = readAt(p, FILESET_HEADER_SIZE);
    if (image.size() != FILESET_HEADER_SIZE)
      return fail(whyP, "cannot read the fileset file header");
    FilesetFileHeaderDisk h;
    memcpy(&h, image.data(), sizeof h);
    h.nFilesets.set(n);
    if (!writeAt(p, std::string(reinterpret_cast<const char *>(&h), sizeof h)))
      return fail(whyP, "cannot write the fileset file header");
  }
  return true;
}

std::vector<FsDamage::Place> FsDamage::dataBlockPlaces(uint32_t ino, int64_t block, std::string *whyP)
{
  const std::string file = readInode(ino, whyP);
  if (file.empty())
    return {};
  return fileBlock(file, block, 0, whyP);
}
