#include "qx/classes/basic/Checksum.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "qx/classes/basic/BigEndian.h"

TEST(Checksum, ChecksumFieldDoesNotCount)
{
  for (uint32_t field : {0u, 1u, 0x5C2BE72Eu, 0xFFFFFFFFu, 0xDEADBEEFu}) {
    unsigned char rec[8] = {0, 0, 0, 1};
    StoreBe32(rec + 4, field);
    EXPECT_EQ(CalcChecksum(rec, 8, 4), 0x5C2BE72Eu) << std::hex << field;
  }
}

// A tail of 1 to 3 bytes is not summed.
TEST(Checksum, PartialTailWordIgnored)
{
  unsigned char rec[12];
  StoreBe32(rec, 0);           // checksum field
  StoreBe32(rec + 4, 0x10);
  StoreBe32(rec + 8, 0x1234);
  for (int len : {4, 5, 6, 7})
    EXPECT_EQ(CalcChecksum(rec, len, 0), ChecksumConstant) << len;
  for (int len : {8, 9, 10, 11})
    EXPECT_EQ(CalcChecksum(rec, len, 0), ChecksumConstant + 0x10) << len;
  EXPECT_EQ(CalcChecksum(rec, 12, 0), ChecksumConstant + 0x10 + 0x1234);
}

// The three variants agree once the words are in the order each expects,
// over lengths that exercise the eight-word steps and the rest, at an
// unaligned address.
TEST(Checksum, VariantsAgree)
{
  std::vector<uint32_t> words(37);
  uint32_t x = 0x9E3779B9u, sum = 0;
  for (uint32_t &w : words) {
    x = x * 1664525u + 1013904223u;
    w = x;
  }
  for (int nWords : {1, 7, 8, 9, 16, 37}) {
    std::vector<unsigned char> be(4 * nWords + 1), host(4 * nWords + 1),
      swapped(4 * nWords + 1);
    sum = 0;
    for (int i = 0; i < nWords; i++) {
      StoreBe32(&be[1 + 4 * i], words[i]);
      memcpy(&host[1 + 4 * i], &words[i], 4);
      uint32_t s = ByteSwap32(words[i]);
      memcpy(&swapped[1 + 4 * i], &s, 4);
      if (i != 0)
        sum += words[i];
    }
    uint32_t want = sum + ChecksumConstant;
    EXPECT_EQ(CalcChecksum(&be[1], 4 * nWords, 0), want) << nWords;
    EXPECT_EQ(CalcChecksumNf(&host[1], 4 * nWords, 0), want) << nWords;
    EXPECT_EQ(CalcChecksumBs(&swapped[1], 4 * nWords, 0), want) << nWords;
    if (!HostIsBigEndian) {
      EXPECT_EQ(CalcChecksumBs(&be[1], 4 * nWords, 0), CalcChecksum(&be[1], 4 * nWords, 0));
    }
  }
}

// A writer stores the checksum big-endian in the field; a reader's check of
// the record then matches, and any flipped bit elsewhere is caught.
TEST(Checksum, StoredChecksumVerifies)
{
  unsigned char rec[64];
  for (int i = 0; i < 64; i++)
    rec[i] = (unsigned char)(i * 7 + 3);
  StoreBe32(rec + 12, CalcChecksum(rec, 64, 12));
  EXPECT_EQ(CalcChecksum(rec, 64, 12), LoadBe32(rec + 12));
  rec[40] ^= 0x04;
  EXPECT_NE(CalcChecksum(rec, 64, 12), LoadBe32(rec + 12));
}
