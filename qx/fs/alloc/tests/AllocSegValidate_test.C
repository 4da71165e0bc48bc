// The validation of an allocation segment image, one table: header,
// lengths, checksum, and the sections of the disks that must carry their
// tag.  The image lies at the end of its own allocation, so a validation
// that read past the bytes read would be caught by the address sanitizer.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/stripe/StripeGroupDesc.h"

namespace {

// Two disks in segment 0 of pool 0: disk 0 at 48 (5 blocks), disk 1 after
// it (7 blocks); disk 2 lives in segment 1.
class AllocSegmentValidateTest : public ::testing::Test
{
 public:
  StripeGroupDesc desc;
  SGDiskData disks[3];
  int activeBytes = 0;

  void SetUp() override
  {
    memset(static_cast<void *>(disks), 0, sizeof disks);
    desc.curFmtVersion = 900;
    desc.nDiskDataItems = 3;
    int next = AllocSegHeaderLen;
    const int blocks[3] = {5, 7, 3};
    for (int i = 0; i < 3; i++)
    {
      disks[i].status = InUse;
      disks[i].allocRegionLen = 72 + 8 * blocks[i];
      disks[i].allocSegNum = i < 2 ? 0 : 1;
      disks[i].allocSegOffset = static_cast<uint32_t>(i < 2 ? next : AllocSegHeaderLen);
      if (i < 2)
        next += disks[i].allocRegionLen;
      desc.diskDataPP[i] = &disks[i];
    }
    activeBytes = next;
  }
  void TearDown() override
  {
    for (auto &p : desc.diskDataPP)
      p = nullptr;
    desc.nDiskDataItems = 0;
  }

  std::string goodImage() const
  {
    std::string s(static_cast<size_t>(activeBytes), '\0');
    StoreBe32(&s[0], AllocSegMagic);
    StoreBe32(&s[4], 1);
    StoreBe32(&s[8], static_cast<uint32_t>(activeBytes));
    StoreBe32(&s[12], AllocSegNoChecksum);
    for (int i = 0; i < 2; i++)
      StoreBe32(&s[disks[i].allocSegOffset], allocSegTag(i));
    return s;
  }
};

void seal(std::string &s)
{
  StoreBe32(&s[12], CalcChecksum(s.data(), static_cast<int>(LoadBe32(&s[8])), 12));
}

TEST_F(AllocSegmentValidateTest, ValidationTable)
{
  const int off1 = static_cast<int>(disks[1].allocSegOffset);
  struct Case
  {
    std::string name;
    std::function<void(std::string &, AllocSegValidateInfo &, int &)> change;
    int32_t disk1Status;
    Errno want;
  };
  std::vector<Case> cases = {
    {"as built", [](std::string &, AllocSegValidateInfo &, int &) {}, InUse, E_OK},
    {"0x42 with a garbage body",
     [&](std::string &s, AllocSegValidateInfo &, int &) {
       for (size_t i = static_cast<size_t>(off1) + 4; i < s.size(); i++)
         s[i] = static_cast<char>(i * 7);
     },
     InUse, E_OK},
    {"checksummed", [](std::string &s, AllocSegValidateInfo &, int &) { seal(s); }, InUse, E_OK},
    {"bad checksum",
     [](std::string &s, AllocSegValidateInfo &, int &) {
       seal(s);
       s[60] ^= 1;
     },
     InUse, E_VALIDATE},
    {"bad magic", [](std::string &s, AllocSegValidateInfo &, int &) { s[0] = 5; }, InUse, E_VALIDATE},
    {"format 2", [](std::string &s, AllocSegValidateInfo &, int &) { StoreBe32(&s[4], 2); }, InUse, E_VALIDATE},
    {"dataLen 48", [](std::string &s, AllocSegValidateInfo &, int &) { StoreBe32(&s[8], 48); }, InUse, E_OK},
    {"dataLen 47", [](std::string &s, AllocSegValidateInfo &, int &) { StoreBe32(&s[8], 47); }, InUse, E_VALIDATE},
    {"checksummed dataLen beyond the bytes read",
     [](std::string &s, AllocSegValidateInfo &, int &len) {
       StoreBe32(&s[8], static_cast<uint32_t>(len + 4096));
       StoreBe32(&s[12], 0);
     },
     InUse, E_VALIDATE},
    {"fewer bytes read than a header", [](std::string &, AllocSegValidateInfo &, int &len) { len = 40; }, InUse,
     E_VALIDATE},
    {"section past activeBytes", [](std::string &, AllocSegValidateInfo &avi, int &) { avi.activeBytes -= 1; },
     InUse, E_VALIDATE},
    {"another segment's disk is not looked at",
     [](std::string &, AllocSegValidateInfo &, int &) {}, InUse, E_OK},
  };
  for (int32_t st : {InUse, Suspended, BeingEmptied, BeingReplaced, Replacement, BeingAdded, BeingDeleted})
    cases.push_back({std::string("wrong tag, ") + DiskConfigStatusName(st),
                     [&](std::string &s, AllocSegValidateInfo &, int &) { s[off1 + 1] = 9; }, st,
                     st == BeingAdded || st == BeingDeleted ? E_OK : E_VALIDATE});
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string s = goodImage();
    AllocSegValidateInfo avi{&desc, activeBytes, 0, 0};
    int len = static_cast<int>(s.size());
    disks[1].status = c.disk1Status;
    c.change(s, avi, len);
    // The bytes read, and nothing after them.
    std::unique_ptr<char[]> exact(new char[static_cast<size_t>(len)]);
    memcpy(exact.get(), s.data(), static_cast<size_t>(len));
    EXPECT_EQ(AllocSegment::validateAlloc(exact.get(), len, &avi), c.want);
  }
  // Without a context only the header counts.
  std::string s = goodImage();
  s[off1] = 0;
  EXPECT_EQ(AllocSegment::validateAlloc(s.data(), static_cast<int>(s.size()), nullptr), E_OK);
  EXPECT_EQ(AllocSegment::validateAlloc(s.data(), 47, nullptr), E_VALIDATE);
  // The record of region 2, segment 1 in a pool of 10 regions.
  EXPECT_EQ(AllocSegment::recordNumber(2, 1, 10), 12);
}

}  // namespace
