// The file-control records and the checks of their numbers: the command
// table's refusals, preallocation ranges, the start-restore identities,
// the pools' free blocks and the big-endian snapshot identity.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "qx/cfgmgr/RestoreControl.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/kernext/records/kxFattrRecords.h"

namespace {

TEST(FattrRecords, EntryRefusesByNumberNodeAndCaller)
{
  struct Case
  {
    int cmd;
    bool regular, snapLink, root;
    int want;
  } cases[] = {
      {SET_BUFFERING, true, false, false, 0},
      {SET_BUFFERING, false, false, true, 22},     // regular files only
      {PREALLOCATE_FILE, false, false, true, 22},
      {KOVA_STATFSPOOL, false, false, false, 0},   // any node
      {REMOTE_STAT, true, true, true, 1},          // the snapshot link directory
      {31, true, false, false, 0},                 // unknown, refused later with 22
      {32, true, false, false, 1},                 // above 31 needs the superuser
      {KOVA_SYNC_FS, true, false, false, 1},
      {KOVA_SYNC_FS, true, false, true, 0},
      {KERNEL_LOGGENERIC, false, false, true, 22},
      {TEST_LOCK_PERF, true, false, false, 1},
      {98, true, false, false, 1},
      {98, true, false, true, 0},
      {0x7FFFFFFF, false, false, false, 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(fattrEntryRefusal(c.cmd, c.regular, c.snapLink, c.root), c.want) << c.cmd;
}

TEST(FattrRecords, CommandTableKnowsOnlyItsNumbers)
{
  for (int cmd : {20, 21, 30, 31, 42, 98, 0, -1, 9, 17, 26, 52, 96, 100})
    EXPECT_FALSE(fattrCommandInfo(cmd).known) << cmd;
  // Without a per-open record only 12 to 16 and 22 are served.
  for (int cmd = 0; cmd < 128; cmd++)
  {
    const FattrCommandInfo i = fattrCommandInfo(cmd);
    const bool noRecord = (cmd >= 12 && cmd <= 16) || cmd == 22;
    if (i.known)
    {
      EXPECT_EQ(i.needsVinfo, !noRecord) << cmd;
    }
  }
  EXPECT_TRUE(fattrCommandInfo(KOVA_OPEN_FSSNAPHANDLE).known);
  EXPECT_TRUE(fattrCommandInfo(KOVA_IWRITEX).known);
}

TEST(FattrRecords, PreallocationRangesAreChecked)
{
  struct Case
  {
    int64_t start, length;
    int want;
  } cases[] = {
      {0, 0, 0},
      {0, 1 << 20, 0},
      {-1, 10, 22},
      {0, -5, 22},
      {INT64_MIN, 0, 22},
      {INT64_MAX - 10, 100, 22},  // runs past the largest offset
      {INT64_MAX - 10, 10, 0},
  };
  for (const Case &c : cases)
  {
    kovaPreallocArgs a{c.start, c.length, 0};
    EXPECT_EQ(checkPreallocArgs(a), c.want) << c.start << " " << c.length;
  }
}

TEST(FattrRecords, StartRestoreIdentitiesAreChecked)
{
  const uint8_t fsStripe[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  FsSnapId good{};
  good.magic = kFsSnapIdMagic;
  good.formatVersion = 1000;
  good.resIdSnapId = 5;
  memcpy(good.resIdStripeId, fsStripe, 8);
  FsSnapId b = good;
  struct Case
  {
    const char *what;
    void (*change)(FsSnapId &a, FsSnapId &b);
    int want;
  } cases[] = {
      {"sound", [](FsSnapId &, FsSnapId &) {}, 0},
      {"B newer than the file system", [](FsSnapId &, FsSnapId &b) { b.formatVersion = 1001; }, 236},
      {"A empty", [](FsSnapId &a, FsSnapId &) { a = FsSnapId{}; a.resIdSnapId = 99; }, 0},
      {"A bad magic", [](FsSnapId &a, FsSnapId &) { a.magic = 0xD00FF013u; }, 190},
      {"A of another file system", [](FsSnapId &a, FsSnapId &) { a.resIdStripeId[7] = 9; }, 33},
      {"A's snapshot newer", [](FsSnapId &a, FsSnapId &) { a.resIdSnapId = 6; }, 34},
      {"A newer than B", [](FsSnapId &a, FsSnapId &b) { b.formatVersion = 999; a.formatVersion = 1000; }, 236},
  };
  for (const Case &c : cases)
  {
    FsSnapId a = good, bb = b;
    c.change(a, bb);
    EXPECT_EQ(checkStartRestore(a, bb, 1000, fsStripe, 5), c.want) << c.what;
  }
}

TEST(FattrRecords, PoolFreeBlocksStayWithinTheTotal)
{
  struct Case
  {
    int64_t a, b;
    uint64_t total;
    int32_t spb;
    uint64_t want;
  } cases[] = {
      {3200, 320, 1000, 32, 110},
      {32000, 3200, 1000, 32, 1000},  // the sum is too much: A alone, capped
      {31968, 3200, 1000, 32, 999},   // A alone is below the total
      {-64, 0, 1000, 32, 0},
      {320, -640, 1000, 32, 10},      // a negative sum: A alone
      {INT64_MAX, INT64_MAX, 1000, 32, 1000},
      {3200, 0, 1000, 0, 0},           // no geometry
      {3200, 0, 1000, -32, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(poolFreeBlocks(c.a, c.b, c.total, c.spb), c.want) << c.a << "+" << c.b;
}

TEST(FattrRecords, SnapshotIdentityIsBigEndian)
{
  FsSnapId id{};
  id.magic = kFsSnapIdMagic;
  id.formatVersion = 0x01020304;
  id.snapId = 0x1112131415161718ull;
  id.resIdSnapId = 7;
  for (int i = 0; i < 8; i++)
  {
    id.sgUid[i] = static_cast<uint8_t>(0xA0 + i);
    id.resIdStripeId[i] = static_cast<uint8_t>(0xB0 + i);
  }
  id.snapTime = 0x0000000100000002ull;
  uint8_t raw[kFsSnapIdBytes];
  encodeFsSnapId(id, raw);
  const uint8_t head[] = {0xD0, 0x0F, 0xF0, 0x09, 1, 2, 3, 4, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  EXPECT_EQ(memcmp(raw, head, sizeof head), 0);
  EXPECT_EQ(raw[23], 7);
  EXPECT_EQ(raw[24], 0xA0);
  EXPECT_EQ(raw[39], 0xB7);
  EXPECT_EQ(raw[43], 1);
  EXPECT_EQ(raw[47], 2);
  FsSnapId back{};
  decodeFsSnapId(raw, &back);
  EXPECT_EQ(memcmp(&back, &id, sizeof id), 0);
  // The restore request carries identity B right after A.
  kova_restore_ids r{};
  memcpy(r.idB, raw, sizeof raw);
  decodeFsSnapId(reinterpret_cast<const uint8_t *>(&r) + offsetof(kova_restore_ids, idB), &back);
  EXPECT_EQ(back.snapId, id.snapId);

  uint32_t words[kRControlWords];
  fillRControl(words, RCONTROL_START_RESTORE, &id);
  EXPECT_EQ(words[0], RCONTROL_START_RESTORE);
  EXPECT_EQ(words[1], id.formatVersion);
  // The manager reads the words as its restore-control record.
  static_assert(sizeof words == sizeof(kova_rcontrol));
  kova_rcontrol rc;
  memcpy(&rc, words, sizeof rc);
  EXPECT_EQ(rc.flags, RCONTROL_START_RESTORE);
  EXPECT_EQ(rc.resIdVersion, id.formatVersion);
  EXPECT_EQ(rc.resIdSnapId, id.resIdSnapId);
  EXPECT_EQ(memcmp(rc.resIdStripeId, id.resIdStripeId, 8), 0);
  EXPECT_EQ(rc.resIdTime, id.snapTime);
  fillRControl(words, RCONTROL_DISABLE_RESTORE, nullptr);
  for (int i = 1; i < kRControlWords; i++)
    EXPECT_EQ(words[i], 0u);
}

// A scan record's checksum: the words of the record with the checksum word
// left out, as the tools that read scans compute it; any changed byte
// outside the checksum word is refused.
TEST(FattrRecords, IattrChecksumCoversTheRecord)
{
  kova_iattr ia{};
  ia.ia_version = kIattrVersion;
  ia.ia_reclen = sizeof ia;
  ia.ia_mode = 0x81A4;
  ia.ia_inode = 7;
  ia.ia_nlink = 1;
  sealIattr(&ia);
  EXPECT_EQ(ia.ia_checksum, HostIsBigEndian ? 0x5C2D6941u : 0x71ACE72Du);
  EXPECT_TRUE(iattrChecksumOK(ia));
  const kova_iattr sealed = ia;
  for (size_t at : {size_t(0), offsetof(kova_iattr, ia_flags), offsetof(kova_iattr, ia_size) + 7,
                    sizeof ia - 1, offsetof(kova_iattr, ia_checksum)})
  {
    ia = sealed;
    reinterpret_cast<uint8_t *>(&ia)[at] ^= 0x10;
    EXPECT_FALSE(iattrChecksumOK(ia)) << at;
  }
}

}  // namespace
