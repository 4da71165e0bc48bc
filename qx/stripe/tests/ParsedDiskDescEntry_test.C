#include "qx/stripe/ParsedDiskDescEntry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/disk/NsdClientDisk.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"

namespace {

// The command tool's end; what it printed so far in `said`.
CmdToolPeer *toolP = nullptr;
int kClient = -1;
std::string said;
const std::string &heard()
{
  said += toolP->text();
  return said;
}

class DiskDescTest : public testing::Test
{
 protected:
  void SetUp() override
  {
    toolP = new CmdToolPeer;
    kClient = toolP->fd();
    heard();
    said.clear();
    // A table that knows nsd1 only.
    nsdClientOps.nsdLookup = [](const char *name) { return std::string(name) == "nsd1"; };
  }
  void TearDown() override
  {
    delete toolP;
    toolP = nullptr;
    nsdClientOps.nsdLookup = nsdLookupNone;
  }
};

}  // namespace

TEST_F(DiskDescTest, EntriesFieldsAndMessages)
{
  const struct
  {
    int format;
    const char *text;
    Errno err;
    const char *message;  // "" for none
    // Checked only for accepted entries.
    const char *name = nullptr, *type = nullptr;
    int sector = 0, fg = 0, meta = 0, data = 0;
  } cases[] = {
    {1, "/dev/sdb3", 0, "", "sdb3", "disk", 512, -1, -1, -1},
    {1, "nsd1", 0, "", "nsd1", "nsd", 512, -1, -1, -1},
    {1, "d1:::::", 0, "", "d1", "disk", 512, -1, -1, -1},
    {1, "d1:wexd:4096:7:1:0", 0, "", "d1", "wexd", 4096, 7, 1, 0},
    {1, ":d1", E_INVAL, "Disk name missing from disk descriptor list entry 3.\n"},
    {1, "", E_INVAL, "Disk name missing from disk descriptor list entry 3.\n"},
    {1, "d1:disk:1000", E_INVAL, "Value '1000' for the 'sector size' option for disk 'd1' is not a multiple of 512.\n"},
    {1, "d1:disk:16384", 34,
     "Value '16384' for the 'sector size' option for disk 'd1' is out of range.  Valid values are 512 through 8192.\n"},
    {1, "d1:disk:5l2", E_INVAL, "Value '5l2' for the 'sector size' option for disk 'd1' is invalid.\n"},
    {1, "d1:disk:512:-2", 34, "'failure group' option for disk 'd1' is out of range.  Valid values are -1 through 2147483647.\n"},
    {1, "d1:disk:512:2147483648", 34, "through 2147483647.\n"},
    {1, "d1:disk:512:-0", E_INVAL, "Value '-0' for the 'failure group' option for disk 'd1' is invalid.\n"},
    {1, "d1:disk:512:1:2", 34, "'has metadata' option for disk 'd1' is out of range.  Valid values are 0 through 1.\n"},
    {1, "d1:disk:512:1:1:x", E_INVAL, "Value 'x' for the 'has data' option for disk 'd1' is invalid.\n"},
    {1, "a:b:c:d:e:f:g:h", E_INVAL, "Too many items in disk descriptor list entry 3.\n"},
    {2, "d1:s1:s2:dataOnly:4", 0, "", "d1", "disk", 512, 4, 0, 1},
    {2, "d1:s1:s2:METADATAONLY", 0, "", "d1", "disk", 512, -1, 1, 0},
    {2, "d1:s1", 0, "", "d1", "disk", 512, -1, -1, -1},
    {2, "d1:s1:s2:both", E_INVAL,
     "Keyword 'both' is incorrect.  Valid values are dataAndMetadata, dataOnly, metaDataOnly, descOnly.\n"},
    {1, "d1:disk::::1:pool1", E_INVAL,
     "Disk 'd1' is not allowed to create storage pool 'pool1'.\nStorage pools have not been enabled for file system"},
  };
  // No file system: no pools, and no disk exists in it.
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.text);
    heard();
    said.clear();
    Errno err = -1;
    ParsedDiskDescEntry e(kClient, 2, nullptr, c.text, false, false, &err, c.format);
    EXPECT_EQ(err, c.err);
    if (c.message[0] == '\0')
      EXPECT_EQ(heard(), "");
    else
      EXPECT_NE(heard().find(c.message), std::string::npos) << said;
    if (c.err != 0)
      continue;
    EXPECT_STREQ(e.diskName, c.name);
    EXPECT_STREQ(e.driverType, c.type);
    EXPECT_EQ(e.sectorSize, c.sector);
    EXPECT_EQ(e.failureGroup, c.fg);
    EXPECT_EQ(e.hasMetadata, c.meta);
    EXPECT_EQ(e.hasData, c.data);
    EXPECT_EQ(e.diskIndex, -1);
    EXPECT_STREQ(e.storagePool, "");
  }
  // A disk that must exist and is not in the file system.
  heard();
    said.clear();
  Errno err = -1;
  ParsedDiskDescEntry missing(kClient, 0, nullptr, "gone", false, true, &err, QX_DISK_DESCRIPTOR);
  EXPECT_EQ(err, E_INVAL);
  EXPECT_EQ(heard(), "Disk 'gone' is incorrect.\n");
}

TEST_F(DiskDescTest, ListRefusesDuplicatesAndTheDiskBeyondTheLimit)
{
  Errno err = -1;
  ParsedDiskDescEntryList list(&err);
  ASSERT_EQ(err, 0);
  for (int i = 0; i < MaxDisksPerList; i++)
  {
    std::string name = "d" + std::to_string(i);
    auto *e = new ParsedDiskDescEntry(kClient, i, nullptr, name.c_str(), false, false, &err, 1);
    ASSERT_EQ(err, 0);
    list.addtoList(kClient, e, &err);
    ASSERT_EQ(err, 0);
  }
  // A repeated name is reported before the count is checked.
  ParsedDiskDescEntry again(kClient, 0, nullptr, "/dev/d7", false, false, &err, 1);
  list.addtoList(kClient, &again, &err);
  EXPECT_EQ(err, E_INVAL);
  EXPECT_EQ(heard(), "Disk name d7 appears more than once.\n");
  heard();
    said.clear();
  ParsedDiskDescEntry last(kClient, 2048, nullptr, "d2048", false, false, &err, 1);
  list.addtoList(kClient, &last, &err);
  EXPECT_EQ(err, E_INVAL);
  EXPECT_EQ(heard(), "Too many disks specified for file system. maximum = 2048\n");
  EXPECT_EQ(list.count, MaxDisksPerList);
}
