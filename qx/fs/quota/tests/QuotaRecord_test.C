// The quota file records: golden bytes of both checksum forms, the reader
// accepting either form on any version, all-zero records, a checksum that
// still holds the seed, and the sign-extended inode fields.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qx/fs/quota/QuotaRecord.h"

namespace {

std::string hexBytes(const char *hex)
{
  std::string s;
  for (size_t i = 0; hex[i] != '\0'; i += 2)
  {
    char b[3] = {hex[i], hex[i + 1], 0};
    s.push_back(static_cast<char>(strtoul(b, nullptr, 16)));
  }
  return s;
}

// Id 1000 with every kind of field set; checksum word left 0 here.
const char *const SampleHex =
    "000003e8" "00000000" "0000000102030405" "0000000000000200" "000000000000012c" "0000000000000007"
    "ffffffffffffffff" "000000000000000a" "0000000000000005" "0000000000000000"
    "00093a80" "00000000" "00000004" "00000008"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000";

DiskQuotaInfo sample()
{
  DiskQuotaInfo r{};
  r.quotaId = 1000;
  r.blockHardLimit = 0x0000000102030405;
  r.blockSoftLimit = 0x200;
  r.blockUsage = 300;
  r.blockInDoubt = 7;
  r.inodeHardLimit = int32_t{-1};
  r.inodeSoftLimit = 10;
  r.inodeUsage = 5;
  r.blockGraceTime = 0x00093A80;
  r.flags = QUOTA_FLAG_MODIFIED;
  r.entryType = EXPLICIT_ENTRY;
  r.checksum = 0x12345678;  // ignored by the writer
  r.reserved[3] = 9;        // likewise
  return r;
}

std::string golden(uint32_t checksum)
{
  std::string g = hexBytes(SampleHex);
  g[4] = static_cast<char>(checksum >> 24);
  g[5] = static_cast<char>(checksum >> 16);
  g[6] = static_cast<char>(checksum >> 8);
  g[7] = static_cast<char>(checksum);
  return g;
}

TEST(QuotaRecord, eachFormatVersionWritesItsChecksumForm)
{
  struct Case
  {
    int version;
    uint32_t checksum;
  } cases[] = {{902, 0x186FF32D}, {901, 0x186FF32D}, {903, 0x5E382CE7}, {1000, 0x5E382CE7}};
  for (const Case &c : cases)
  {
    char out[QuotaRecordSize];
    encodeQuotaRecord(sample(), c.version, out);
    EXPECT_EQ(std::string(out, QuotaRecordSize), golden(c.checksum)) << "version " << c.version;
    // Either form reads back on any version.
    EXPECT_EQ(checkQuotaRecord(out), E_OK) << "version " << c.version;
  }
  EXPECT_EQ(quotaRecordChecksum(golden(0).data(), true), 0x5E382CE7u);
  EXPECT_EQ(quotaRecordChecksum(golden(0).data(), false), 0x186FF32Du);
}

TEST(QuotaRecord, theRootRecordOfANewFileAndAnEmptyRecord)
{
  DiskQuotaInfo root{};
  root.blockGraceTime = root.inodeGraceTime = 604800;
  char out[QuotaRecordSize];
  encodeQuotaRecord(root, 903, out);
  std::string want(QuotaRecordSize, '\0');
  want.replace(4, 4, hexBytes("5c3e5c2d"));
  want.replace(72, 8, hexBytes("00093a8000093a80"));
  EXPECT_EQ(std::string(out, QuotaRecordSize), want);

  DiskQuotaInfo empty{};
  encodeQuotaRecord(empty, 903, out);
  std::string seedOnly(QuotaRecordSize, '\0');
  seedOnly.replace(4, 4, hexBytes("5c2be72d"));
  EXPECT_EQ(std::string(out, QuotaRecordSize), seedOnly);
  EXPECT_EQ(checkQuotaRecord(out), E_OK);
}

TEST(QuotaRecord, badRecordsAreRefused)
{
  std::string zero(QuotaRecordSize, '\0');
  EXPECT_EQ(checkQuotaRecord(zero.data()), E_OK) << "a record of all zeros is valid";

  struct Case
  {
    const char *what;
    size_t at;
    char value;
  } cases[] = {
      {"a changed limit byte", 15, 0x06},
      {"a reserved byte", 100, 0x01},
      {"a changed checksum", 7, 0x00},
      {"the id", 3, 0x01},
  };
  for (const Case &c : cases)
  {
    std::string r = golden(0x5E382CE7);
    r[c.at] = c.value;
    EXPECT_EQ(checkQuotaRecord(r.data()), E_VALIDATE) << c.what;
  }
  // The checksum word still holding the seed over a record whose sum
  // differs.
  std::string magic = golden(0x5C2BE72D);
  EXPECT_EQ(checkQuotaRecord(magic.data()), E_VALIDATE);
  // A lone non-zero byte in an otherwise empty record.
  zero[90] = 1;
  EXPECT_EQ(checkQuotaRecord(zero.data()), E_VALIDATE);
}

TEST(QuotaRecord, decodingGivesTheHostValues)
{
  std::string g = golden(0x5E382CE7);
  DiskQuotaInfo r = decodeQuotaRecord(g.data());
  EXPECT_EQ(r.quotaId, 1000u);
  EXPECT_EQ(r.checksum, 0x5E382CE7u);
  EXPECT_EQ(r.blockHardLimit, 0x0000000102030405);
  EXPECT_EQ(r.blockUsage, 300);
  EXPECT_EQ(r.inodeHardLimit, -1) << "eight 0xFF bytes";
  EXPECT_EQ(r.inodeSoftLimit, 10);
  EXPECT_EQ(r.blockGraceTime, 0x00093A80u);
  EXPECT_EQ(r.flags, QUOTA_FLAG_MODIFIED);
  EXPECT_EQ(r.entryType, EXPLICIT_ENTRY);
  EXPECT_EQ(memcmp(g.data() + 40, "\xff\xff\xff\xff\xff\xff\xff\xff", 8), 0);
}

TEST(QuotaRecord, namesAndTexts)
{
  EXPECT_STREQ(quotaFileName(USRQUOTA), "user.quota");
  EXPECT_STREQ(quotaFileName(GRPQUOTA), "group.quota");
  EXPECT_STREQ(quotaFileName(FILESETQUOTA), "fileset.quota");
  EXPECT_EQ(quotaFileName(3), nullptr);
  EXPECT_EQ(quotaFileName(-1), nullptr);
  EXPECT_STREQ(quotaTypeLabel(2), "FILESETQUOTA");
  EXPECT_STREQ(quotaTypeLabel(3), "INVALID");
  struct
  {
    uint32_t type;
    const char *text;
  } texts[] = {{0, "i"}, {1, "default on"}, {2, "default off"}, {4, "d"}, {8, "e"}, {16, "N/A"}, {3, "?"}};
  for (const auto &t : texts)
    EXPECT_STREQ(quotaEntryTypeText(t.type), t.text) << t.type;
}

}  // namespace
