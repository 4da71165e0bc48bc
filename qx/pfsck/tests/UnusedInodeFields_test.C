// The unused fields of an inode by format and disk address size: each is
// found and cleared without touching the used bits beside it, and a field
// that the format uses is never reported.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "qx/fs/format/Inode.h"
#include "qx/pfsck/UnusedInodeFields.h"
#include "qx/stripe/StripeGroupDesc.h"

namespace {

TEST(UnusedInodeFields, FoundAndClearedByFormatAndAddressSize)
{
  struct
  {
    int fmt;
    int addrSize;
    int offset;
    uint8_t bits;  // set in the byte
    uint8_t keep;  // used bits of the same byte, also set
    bool unused;   // whether bits are unused there
  } cases[] = {
      {903, 6, 9, 0x20, 0xDF, true},    // byte 9 bit 5, beside the hash level and the fileset flags
      {903, 6, 32, 0x07, 0xF8, true},   // low bits of byte 32
      {903, 6, 86, 0x80, 0x00, true},   // the word after the link count
      {903, 6, 87, 0x01, 0x00, true},
      {900, 6, 32, 0x80, 0x78, true},   // the ill-placed flag before its format
      {901, 6, 32, 0x80, 0x78, false},
      {903, 12, 104, 0x01, 0x00, true}, // reserved words with wide addresses
      {903, 12, 127, 0x80, 0x00, true},
      {903, 6, 104, 0x01, 0x00, false}, // with 6-byte ones the first address
      {499, 6, 88, 0x01, 0x00, true},   // snapshot ids before their format
      {499, 6, 95, 0x01, 0x00, true},
      {500, 6, 88, 0x01, 0x00, false},
      {901, 6, 83, 0x01, 0x00, true},   // the fileset id before filesets
      {902, 6, 83, 0x01, 0x00, false},
      {901, 6, 9, 0xC0, 0x1F, true},    // the fileset-root and no-restore flags
      {903, 6, 9, 0xC0, 0x1F, false},
      {499, 6, 10, 0xFF, 0x00, false},  // flag byte 10 is used whole
      {499, 6, 38, 0xFF, 0x00, false},  // byte 38 is carried, not checked
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "format " << c.fmt << ", addresses " << c.addrSize << ", byte " << c.offset
                                    << " bits 0x" << std::hex << static_cast<int>(c.bits));
    StripeGroupDesc d;
    d.curFmtVersion = c.fmt;
    d.diskAddrSize = c.addrSize;
    std::vector<uint8_t> image(512, 0);
    auto *ip = reinterpret_cast<Inode *>(image.data());
    image[c.offset] = static_cast<uint8_t>(c.bits | c.keep);
    // The used bits alone are never reported.
    if (c.keep != 0)
    {
      image[c.offset] = c.keep;
      EXPECT_FALSE(scrubUnusedInodeFields(&d, ip, false));
      image[c.offset] = static_cast<uint8_t>(c.bits | c.keep);
    }
    EXPECT_EQ(scrubUnusedInodeFields(&d, ip, false), c.unused);
    EXPECT_EQ(image[c.offset], c.bits | c.keep) << "a look changes nothing";
    EXPECT_EQ(scrubUnusedInodeFields(&d, ip, true), c.unused);
    EXPECT_EQ(image[c.offset], c.unused ? c.keep : c.bits | c.keep);
    EXPECT_FALSE(c.unused && scrubUnusedInodeFields(&d, ip, false)) << "cleared for good";
  }
}

}  // namespace
