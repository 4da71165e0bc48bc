// Quota entries and their hash table: holds, deferred deletion, the walk
// over a table that changes, chains, entries built from records, grace
// periods and usage updates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/fs/quota/QuotaEntry.h"
#include "qx/fs/quota/QuotaHashTab.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

TEST(QuotaTable, findInsertAndHoldCreatesOnceAndHoldsEachTime)
{
  QuotaHashTab tab(QuotaHashBuckets);
  Errno err = E_INVAL;
  int created = 0;
  QuotaEntry *e = tab.findInsertAndHold(1000, &err, &created);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(e->refCount, 1);
  EXPECT_EQ(e->positionInFile, -1);
  EXPECT_EQ(e->blockHardLimit + e->blockUsage + e->blockInDoubt, 0);
  EXPECT_EQ(e->inodeHardLimit + e->inodeUsage + e->flags + e->entryType, 0u);
  QuotaEntry *again = tab.findInsertAndHold(1000, &err, &created);
  EXPECT_EQ(again, e);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(e->refCount, 2);
  EXPECT_EQ(tab.entries(), 1);
  tab.relHold(e);
  tab.relHold(e);
  EXPECT_EQ(e->refCount, 0);
  EXPECT_EQ(tab.findAndHold(1000, 0), e) << "unmarked entries stay without holds";
  tab.relHold(e);
}

TEST(QuotaTable, aMarkedEntryLeavesWithItsLastHold)
{
  QuotaHashTab tab(QuotaHashBuckets);
  Errno err;
  QuotaEntry *e = tab.findInsertAndHold(7, &err, nullptr);
  ASSERT_EQ(tab.findAndHold(7, 0), e);
  tab.markToDelete(e);
  EXPECT_EQ(tab.marked(), 1);
  Job waiter([&] { tab.waitUntilMarkedEntsGone(); });
  ASSERT_NE(waiter.start(), nullptr);
  tab.relHold(e);
  EXPECT_EQ(tab.findAndHold(7, 0), e) << "one hold left: still linked";
  tab.relHold(e);
  EXPECT_EQ(tab.marked(), 1);
  tab.relHold(e);  // the last hold
  waiter.done.wait();
  EXPECT_EQ(tab.marked(), 0);
  EXPECT_EQ(tab.entries(), 0);
  EXPECT_EQ(tab.findAndHold(7, 0), nullptr);
}

TEST(QuotaTable, insertRefusesOrReplacesALinkedId)
{
  QuotaHashTab tab(QuotaHashBuckets);
  EXPECT_EQ(tab.insert(nullptr, 0, 0), E_INVAL);
  auto *a = new QuotaEntry(5, 3, 100, 50, 10, 0, 20, 10, 1, 0, 0, 0, EXPLICIT_ENTRY);
  ASSERT_EQ(tab.insert(a, 0, 0), E_OK);
  QuotaEntry b(5, 9, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0, DEFAULT_ENTRY);
  EXPECT_EQ(tab.insert(&b, 0, 0), E_EXIST);
  EXPECT_EQ(a->blockHardLimit, 100);
  ASSERT_EQ(tab.insert(&b, 0, 1), E_OK);
  EXPECT_EQ(a->blockHardLimit, 200);
  EXPECT_EQ(a->positionInFile, 9);
  EXPECT_EQ(a->entryType, EXPLICIT_ENTRY) << "the entry type is not copied";
  EXPECT_EQ(tab.entries(), 1);
  tab.acquireMutex();
  EXPECT_EQ(tab.removeM(5), E_OK);
  EXPECT_EQ(tab.removeM(5), E_NOENT);
  tab.releaseMutex();
  delete a;
}

TEST(QuotaTable, idsOfOneBucketAreChainedHeadFirst)
{
  QuotaHashTab tab(QuotaHashBuckets);
  Errno err;
  for (uint32_t id : {3u, 35u, 67u})
    tab.relHold(tab.findInsertAndHold(id, &err, nullptr));
  EXPECT_EQ(tab.hash_func(35), 3);
  QuotaEntry *first = tab.get_first_entry_and_hold();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->quotaId, 67u) << "the entry inserted last is found first";
  tab.relHold(first);
}

TEST(QuotaTable, theWalkSurvivesARemovedEntry)
{
  QuotaHashTab tab(QuotaHashBuckets);
  Errno err;
  for (uint32_t id : {1u, 33u, 2u, 40u, 31u})
    tab.relHold(tab.findInsertAndHold(id, &err, nullptr));
  std::vector<uint32_t> seen;
  for (QuotaEntry *e = tab.get_first_entry_and_hold(); e != nullptr;)
  {
    seen.push_back(e->quotaId);
    QuotaEntry *n = tab.get_next_entry_and_hold(e->quotaId);
    tab.relHold(e);
    e = n;
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{33, 1, 2, 40, 31}));
  // An id no longer in the table continues after its bucket: 33 and 1
  // share bucket 1, so from a gone 33 the walk skips 1 and goes on at
  // bucket 2.
  tab.acquireMutex();
  ASSERT_EQ(tab.removeM(33), E_OK);
  tab.releaseMutex();
  QuotaEntry *n = tab.get_next_entry_and_hold(33);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->quotaId, 2u);
  tab.relHold(n);
  QuotaEntry *gone = new QuotaEntry(33, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  ASSERT_EQ(tab.insert(gone, 0, 0), E_OK);
  QuotaEntry *byPos = tab.findPosAndHold(-1);
  ASSERT_NE(byPos, nullptr);
  tab.relHold(byPos);
  EXPECT_EQ(tab.findPosAndHold(5), nullptr);
}

TEST(QuotaTable, entriesFromValuesAndFromRecords)
{
  QuotaEntry root(0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 604800, 604800, EXPLICIT_ENTRY);
  EXPECT_EQ(root.entryType, RESERVED_ENTRY) << "the root entry starts as 0";
  QuotaEntry user(9, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, DEFAULT_ENTRY);
  EXPECT_EQ(user.entryType, DEFAULT_ENTRY);

  DiskQuotaInfo r{};
  r.quotaId = 0;
  r.inodeHardLimit = -1;
  r.inodeSoftLimit = 0x0000000100000005;
  r.blockUsage = int64_t{1} << 40;
  r.flags = QUOTA_FLAG_MODIFIED | QUOTA_FLAG_OFF;
  r.entryType = ROOT_ENTRY_DEFAULT_OFF;
  r.blockGraceTime = 604800;
  QuotaEntry fromRec(4, r);
  EXPECT_EQ(fromRec.positionInFile, 4);
  EXPECT_EQ(fromRec.inodeHardLimit, -1);
  EXPECT_EQ(fromRec.inodeSoftLimit, 5) << "the low 32 bits";
  EXPECT_EQ(fromRec.blockUsage, int64_t{1} << 40);
  EXPECT_EQ(fromRec.flags, 0) << "flags are not taken from the record";
  EXPECT_EQ(fromRec.entryType, ROOT_ENTRY_DEFAULT_OFF) << "a record's type is taken, also for id 0";
  EXPECT_EQ(fromRec.blockGraceTime, 604800);
  QuotaEntry far(0xFFFFFFFFu, r);
  EXPECT_EQ(far.positionInFile, 0xFFFFFFFFll) << "a record number is unsigned";
}

// An entry written and read back is the same entry; a negative inode
// limit is stored as eight 0xFF bytes.
TEST(QuotaTable, anEntryRoundTripsThroughItsRecord)
{
  QuotaEntry e(1000, 6, int64_t{5} << 33, 512, 300, 7, -1, 10, 5, -3, 1700000000, 0, EXPLICIT_ENTRY);
  e.flags = QUOTA_FLAG_MODIFIED;
  for (int version : {902, 903})
  {
    char rec[QuotaRecordSize];
    e.writeToBuf(rec, version);
    ASSERT_EQ(checkQuotaRecord(rec), E_OK) << version;
    EXPECT_EQ(std::string(rec + 40, 8), std::string(8, '\xff'));
    QuotaEntry back(6, decodeQuotaRecord(rec));
    EXPECT_EQ(back.quotaId, 1000u);
    EXPECT_EQ(back.blockHardLimit, int64_t{5} << 33);
    EXPECT_EQ(back.blockSoftLimit, 512);
    EXPECT_EQ(back.inodeHardLimit, -1);
    EXPECT_EQ(back.inodeInDoubt, -3);
    EXPECT_EQ(back.blockGraceTime, 1700000000);
    EXPECT_EQ(back.entryType, EXPLICIT_ENTRY);
    EXPECT_EQ(decodeQuotaRecord(rec).flags, QUOTA_FLAG_MODIFIED) << "the entry's flags are stored";
  }
}

TEST(QuotaTable, graceStartsOnceAndEndsBackAtTheSoftLimit)
{
  QuotaEntry e(9, -1, 0, 100, 150, 0, 0, 10, 20, 0, 0, 0, EXPLICIT_ENTRY);
  e.CheckGraceTime(3600, 60);
  int32_t blockEnd = e.blockGraceTime, inodeEnd = e.inodeGraceTime;
  EXPECT_GT(blockEnd, 3600);
  EXPECT_GT(inodeEnd, 60);
  e.CheckGraceTime(7200, 7200);
  EXPECT_EQ(e.blockGraceTime, blockEnd) << "a running period is never moved";
  EXPECT_EQ(e.inodeGraceTime, inodeEnd);
  e.blockUsage = 100;
  e.inodeSoftLimit = 0;
  e.CheckGraceTime(3600, 60);
  EXPECT_EQ(e.blockGraceTime, 0);
  EXPECT_EQ(e.inodeGraceTime, 0);
  QuotaEntry root(0, 0, 0, 100, 150, 0, 0, 0, 0, 0, 604800, 604800, 0);
  root.CheckGraceTime(1, 1);
  EXPECT_EQ(root.blockGraceTime, 604800) << "the root entry holds the periods";
}

TEST(QuotaTable, aUsageChangeMovesFromInDoubtToUsage)
{
  QuotaEntry e(9, -1, 0, 0, 100, 640, 0, 0, 3, 20, 0, 0, 0);
  QuotaShare none{9, 0, 640, 0, 20, 0};
  e.Update(none);
  EXPECT_EQ(e.flags, 0) << "no usage change, nothing changes";
  QuotaShare s{9, 0, 0, 40, 0, -2};
  e.Update(s);
  EXPECT_EQ(e.blockUsage, 140);
  EXPECT_EQ(e.blockInDoubt, 600);
  EXPECT_EQ(e.inodeUsage, 1);
  EXPECT_EQ(e.inodeInDoubt, 22);
  EXPECT_EQ(e.flags, QUOTA_FLAG_MODIFIED);
}

}  // namespace
