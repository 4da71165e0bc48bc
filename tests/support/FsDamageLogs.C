// Damage to the list of recovery logs in the descriptor of an unmounted
// file system (FsDamage.h): every replica decoded, its log records changed
// and encoded again by the descriptor's own codec, the checksum resealed.
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/stripe/SGDescHeader.h"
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

}  // namespace

int FsDamage::logItems() const
{
  return desc != nullptr ? desc->nLogDataItems : 0;
}

bool FsDamage::logItem(int i, int32_t *inodeP, uint32_t *genP) const
{
  if (desc == nullptr || i < 0 || i >= desc->nLogDataItems || desc->logDataP == nullptr)
    return false;
  *inodeP = desc->logDataP[i].logInodeNum;
  *genP = LoadBe32(desc->logDataP[i].logGenNum);
  return true;
}

bool FsDamage::setLogItem(int i, int32_t inode, uint32_t gen, std::string *whyP)
{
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
    StripeGroupDesc d;
    std::string copy = image;
    if (d.readFromBuf(copy.data(), static_cast<int>(total), nullptr, -1, nullptr) != E_OK)
      return fail(whyP, "a descriptor that does not decode");
    if (i < 0 || i >= d.nLogDataItems || d.logDataP == nullptr)
      return fail(whyP, "no such log record");
    d.logDataP[i].logInodeNum = inode;
    StoreBe32(d.logDataP[i].logGenNum, gen);
    std::string out(total, '\0');
    if (d.writeToBuf(out.data(), static_cast<int>(total), static_cast<int>(total), 0) != E_OK)
      return fail(whyP, "the descriptor does not encode");
    if (LoadBe32(out.data() + SGDescHeader::checksumOffset) != SGDescNoChecksum)
      StoreBe32(out.data() + SGDescHeader::checksumOffset,
                CalcChecksum(out.data(), static_cast<int>(total), SGDescHeader::checksumOffset));
    if (!writeAt(p, out))
      return fail(whyP, "cannot write a descriptor");
  }
  if (desc != nullptr && i >= 0 && i < desc->nLogDataItems)
  {
    desc->logDataP[i].logInodeNum = inode;
    StoreBe32(desc->logDataP[i].logGenNum, gen);
  }
  return true;
}
