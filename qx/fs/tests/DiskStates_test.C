// The manager's disk state change on three file-backed disks: which
// requests change what, what is written and with which broadcast flags,
// the invalidation marker on a disk taken out, and the refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/disk/Disk.h"
#include "qx/disk/DiskSched.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/SGDiskStates.h"
#include "qx/fs/RepairFS.h"
#include "qx/stripe/ParsedDiskDescEntry.h"
#include "qx/stripe/tests/sgDescDiskFixture.h"

namespace {

std::vector<int> bcastFlags;

class DiskStates : public SGDescDiskTest
{
 protected:
  void SetUp() override
  {
    SGDescDiskTest::SetUp();
    build({{1, 1}, {2, 1}, {3, 1}});
    mgr = SGMgrData::of(sg);
    mgr->mgrAddr = sg->myAddr;
    bcastFlags.clear();
    sgServices.writeSGDescAndBcast = [](StripeGroup *sgP, int flags) {
      bcastFlags.push_back(flags);
      return writeSGDescAndBcast(sgP, flags);
    };
  }
  void TearDown() override
  {
    mgr->mgrAddr = NodeAddr(-1);
    SGDescDiskTest::TearDown();
  }
  std::string sector(int disk, int n)
  {
    std::string s(512, '\0');
    int fd = open(paths[disk].c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, s.data(), s.size(), static_cast<off_t>(n) * 512), 512);
    close(fd);
    return s;
  }
  std::vector<int32_t> stateFields() const
  {
    const StripeGroupDesc &d = sg->sgDesc;
    return {d.userFilesUnbalanced,    d.metaFilesUnbalanced, d.userFilesIllReplicated,
            d.metaFilesIllReplicated, d.userFilesExposed,    d.metaFilesExposed};
  }
  SGMgrData *mgr = nullptr;
};

struct Row
{
  const char *what;
  int32_t fromStatus, fromAvail;  // disk 2 before
  int status, avail, flags;       // the request
  int32_t toStatus, toAvail;      // disk 2 after
  bool written;
  std::vector<int32_t> fields;    // the six state fields after (all 0 before)
  int bcastFlag;                  // the broadcast's flags when written
};

TEST_F(DiskStates, RulesOfOneChange)
{
  const std::vector<int32_t> none(6, 0), all(6, 2), unbalanced = {2, 2, 0, 0, 0, 0};
  const Row rows[] = {
    {"unchanged request", InUse, DiskAvailable, InUse, DiskAvailable, 0, InUse, DiskAvailable, false, none, 0},
    {"suspend in use", InUse, DiskAvailable, Suspended, -1, 0, Suspended, DiskAvailable, true, all, 0},
    {"resume suspended", Suspended, DiskAvailable, InUse, -1, 0, InUse, DiskAvailable, true, unbalanced, 0},
    {"stop OK commits", InUse, DiskAvailable, -1, DiskUnavailable, 0, InUse, DiskUnavailable, true, none, 1},
    {"stop recovering", InUse, DiskRecovering, -1, DiskUnavailable, 0, InUse, DiskUnavailable, true, none, 0},
    {"start OK stays OK", InUse, DiskAvailable, -1, DiskRecovering, 0, InUse, DiskAvailable, false, none, 0},
    {"start unavailable", InUse, DiskUnavailable, -1, DiskRecovering, 0, InUse, DiskRecovering, true, none, 0},
    {"start of a slot being added", BeingAdded, DiskUnavailable, -1, DiskRecovering, 0, BeingAdded,
     DiskUnavailable, false, none, 0},
    {"OK from unavailable", InUse, DiskUnavailable, -1, DiskAvailable, 0, InUse, DiskUnavailable, false, none, 0},
    {"OK from recovering", InUse, DiskRecovering, -1, DiskAvailable, 0, InUse, DiskAvailable, true, none, 0},
    {"0x4 leaves BeingAdded", BeingAdded, DiskAvailable, InUse, -1, ChgDiskOnlyInService, BeingAdded,
     DiskAvailable, false, none, 0},
    {"without 0x4 it is taken", BeingAdded, DiskAvailable, InUse, -1, 0, InUse, DiskAvailable, true, unbalanced, 0},
  };
  for (const Row &r : rows)
  {
    SGDiskData *d = sg->sgDesc.diskDataPP[1];
    d->status = r.fromStatus;
    d->availability = r.fromAvail;
    d->failureConfigVersion = 5;
    StripeGroupDesc &desc = sg->sgDesc;
    desc.userFilesUnbalanced = desc.metaFilesUnbalanced = desc.userFilesIllReplicated = 0;
    desc.metaFilesIllReplicated = desc.userFilesExposed = desc.metaFilesExposed = 0;
    bcastFlags.clear();
    const int32_t version = desc.configVersion, dataVersion = desc.diskDataVersion;
    const int32_t suspensions = sg->nDiskSuspensions;
    int slot = 1;
    EXPECT_EQ(changeDiskStates(sg, 1, &slot, r.status, r.avail, r.flags), E_OK) << r.what;
    EXPECT_EQ(d->status, r.toStatus) << r.what;
    EXPECT_EQ(d->availability, r.toAvail) << r.what;
    EXPECT_EQ(stateFields(), r.fields) << r.what;
    EXPECT_EQ(desc.configVersion, version + (r.written ? 1 : 0)) << r.what;
    EXPECT_EQ(desc.diskDataVersion, dataVersion + (r.written ? 1 : 0)) << r.what;
    EXPECT_EQ(bcastFlags, r.written ? std::vector<int>{r.bcastFlag} : std::vector<int>{}) << r.what;
    // Only a disk leaving OK records the failure it had.
    EXPECT_EQ(d->failureConfigVersion, r.bcastFlag ? version : 5) << r.what;
    EXPECT_EQ(sg->nDiskSuspensions, suspensions + (r.fields == all ? 1 : 0)) << r.what;
  }
}

// A disk being deleted that is still OK leaves its slot: the slot is
// cleared, and the disk's failure is recorded as any other.
TEST_F(DiskStates, AnOKDiskLeavingItsSlotRecordsItsFailure)
{
  const int32_t version = sg->sgDesc.configVersion, configVersion = sg->sgDesc.diskConfigVersion;
  sg->sgDesc.diskDataPP[1]->status = BeingDeleted;
  int slot = 1;
  ASSERT_EQ(changeDiskStates(sg, 1, &slot, NotInUse, DiskUnavailable, 0), E_OK);
  const SGDiskData *d = sg->sgDesc.diskDataPP[1];
  EXPECT_EQ(d->status, NotInUse);
  EXPECT_EQ(d->availability, DiskUnavailable);
  EXPECT_EQ(d->devNameHintP, nullptr) << "a free slot keeps no name";
  EXPECT_EQ(d->holdsData, 0);
  EXPECT_EQ(d->failureConfigVersion, version) << "it was OK before";
  EXPECT_EQ(sg->sgDesc.diskConfigVersion, configVersion + 1);
  EXPECT_GT(sg->sgDesc.configVersion, version);
  // Written here with the commit, or by the migration of the replicas.
  EXPECT_TRUE(bcastFlags.empty() || bcastFlags == std::vector<int>{1});
  StripeGroupDesc back;
  ASSERT_EQ(decodeArea(0, &back), E_OK);
  EXPECT_EQ(back.configVersion, sg->sgDesc.configVersion) << "the other disks hold the change";
  back.recycle();
}

TEST_F(DiskStates, OnlyInServiceOverwritesTheCallersRequest)
{
  sg->sgDesc.diskDataPP[0]->status = BeingAdded;
  int slots[2] = {0, 1};
  int32_t statuses[2] = {InUse, Suspended};
  ASSERT_EQ(changeDiskStates(sg, 2, slots, statuses, nullptr, ChgDiskOnlyInService), E_OK);
  EXPECT_EQ(statuses[0], DiskStatusUnchanged);
  EXPECT_EQ(statuses[1], Suspended);
  EXPECT_EQ(sg->sgDesc.diskDataPP[0]->status, BeingAdded);
  EXPECT_EQ(sg->sgDesc.diskDataPP[1]->status, Suspended);
}

TEST_F(DiskStates, InvalidatedDiskHoldsTheMarkerAndIsClosed)
{
  int slot = 2;
  ASSERT_EQ(changeDiskStates(sg, 1, &slot, DiskStatusUnchanged, DiskUnavailable, ChgDiskInvalidate), E_OK);
  for (int n : {8, 1})
  {
    std::string s = sector(2, n);
    EXPECT_EQ(s.rfind("Disk invalidated by Kova ", 0), 0u) << n;
    size_t nl = s.find('\n');
    ASSERT_NE(nl, std::string::npos) << "the ctime text ends in a newline";
    EXPECT_EQ(s[nl + 1], '\0') << "the text is terminated";
    EXPECT_EQ(s.back(), 'i') << "the rest is 0x69";
    EXPECT_EQ(s[nl + 2], 'i');
  }
  EXPECT_FALSE(sg->getDisk(2)->isOnline()) << "an unavailable disk is closed";
  // Without the flag a stopped disk keeps its descriptor.
  slot = 1;
  ASSERT_EQ(changeDiskStates(sg, 1, &slot, DiskStatusUnchanged, DiskUnavailable, 0), E_OK);
  EXPECT_NE(sector(1, 8).rfind("Disk invalidated by Kova ", 0), 0u);
  EXPECT_NE(sector(1, 1).rfind("Disk invalidated by Kova ", 0), 0u);
}

// A disk that was Unavailable already is not written by the invalidation:
// its device may be a replacement's by now.  The change itself is made.
TEST_F(DiskStates, ADiskUnavailableBeforeIsNotInvalidated)
{
  int slot = 1;
  ASSERT_EQ(changeDiskStates(sg, 1, &slot, DiskStatusUnchanged, DiskUnavailable, 0), E_OK);
  const std::string descriptor = sector(1, 1), area = sector(1, 8);
  ASSERT_EQ(changeDiskStates(sg, 1, &slot, BeingDeleted, DiskUnavailable, ChgDiskInvalidate), E_OK);
  EXPECT_EQ(sg->sgDesc.diskDataPP[1]->status, BeingDeleted);
  EXPECT_EQ(sector(1, 1), descriptor);
  EXPECT_EQ(sector(1, 8), area);
}

TEST_F(DiskStates, RefusedRequests)
{
  const int32_t version = sg->sgDesc.configVersion;
  int bad[] = {3, -1};
  for (int slot : bad)
    EXPECT_EQ(changeDiskStates(sg, 1, &slot, Suspended, -1, 0), E_INVAL) << slot;
  int slot = 0;
  EXPECT_EQ(changeDiskStates(sg, 1, &slot, 12, -1, 0), E_INVAL) << "no such status";
  EXPECT_EQ(changeDiskStates(sg, 1, &slot, -1, 4, 0), E_INVAL) << "no such availability";
  mgr->mgrAddr = NodeAddr(7);
  EXPECT_EQ(changeDiskStates(sg, 1, &slot, Suspended, -1, 0), E_NOT_MANAGER);
  EXPECT_EQ(sg->sgDesc.diskDataPP[0]->status, InUse);
  EXPECT_EQ(sg->sgDesc.configVersion, version);
}

TEST_F(DiskStates, AvailabilityCheckSkipsDisksBeingRemoved)
{
  EXPECT_EQ(sg->checkDiskAvailability(), E_OK);
  sg->sgDesc.diskDataPP[1]->availability = DiskUnavailable;
  EXPECT_EQ(sg->checkDiskAvailability(), E_DISK_UNAVAILABLE);
  for (int32_t s : {NotInUse, BeingDeleted, BeingDeletedP, ReferencesBeingRemoved})
  {
    sg->sgDesc.diskDataPP[1]->status = s;
    EXPECT_EQ(sg->checkDiskAvailability(), E_OK) << s;
  }
  sg->sgDesc.diskDataPP[1]->status = InUse;
  sg->sgDesc.diskDataPP[1]->availability = DiskAvailable;
}

TEST_F(DiskStates, IncludeTakesOnlyExcludedDisksOfAnIdleFileSystem)
{
  Errno err = E_OK;
  ParsedDiskDescEntryList list(&err);
  ASSERT_EQ(err, E_OK);
  auto *e = new ParsedDiskDescEntry(-1, 0, sg, paths[1].c_str(), false, true, &err, QX_DISK_DESCRIPTOR);
  ASSERT_EQ(err, E_OK);
  list.addtoList(-1, e, &err);
  ASSERT_EQ(err, E_OK);
  const int32_t uses = sg->useCount;
  sg->useCount = 2;
  EXPECT_EQ(includeDisks(sg, &list, -1), E_BUSY);
  sg->useCount = uses;
  EXPECT_EQ(includeDisks(sg, &list, -1), E_INVAL) << "the disk is not excluded";
  EXPECT_TRUE(sg->getDisk(1)->isOnline()) << "a refusal leaves the disk as it was";
}

// The start of a stopped disk repairs it and brings it up, unless it
// failed again during the repair: down again, or with a newer failure.
int duringRepair;

TEST_F(DiskStates, StartMarksUpOnlyADiskThatDidNotFailDuringTheRepair)
{
  repairFSRunP = [](StripeGroup *sgP, int flags) -> Errno {
    EXPECT_EQ(flags, 2);
    EXPECT_NE(sgP->fcvP.get(), nullptr) << "the versions of the failures repaired";
    int slot = 1;
    if (duringRepair == 1) {
      EXPECT_EQ(changeDiskStates(sgP, 1, &slot, DiskStatusUnchanged, DiskUnavailable, 0), E_OK);
    }
    if (duringRepair == 2)
      sgP->sgDesc.diskDataPP[1]->failureConfigVersion++;
    return E_OK;
  };
  const int32_t expected[] = {DiskAvailable, DiskUnavailable, DiskRecovering};
  // The repair's nodes come from the cluster: this node alone.
  TestCluster cluster;
  cluster.addSelf();
  for (duringRepair = 0; duringRepair < 3; duringRepair++)
  {
    int slot = 1;
    ASSERT_EQ(changeDiskStates(sg, 1, &slot, DiskStatusUnchanged, DiskUnavailable, 0), E_OK);
    std::string name = paths[1];
    char *argv[] = {const_cast<char *>("qxchdisk"), const_cast<char *>("fs1"), const_cast<char *>("start"),
                    const_cast<char *>("-d"), name.data(), nullptr};
    EXPECT_EQ(runQXChangeDisk(-1, sg, 5, argv), E_OK) << duringRepair;
    EXPECT_EQ(sg->sgDesc.diskDataPP[1]->availability, expected[duringRepair]) << duringRepair;
    EXPECT_EQ(sg->fcvP.get(), nullptr) << "the array lives only during the repair";
    // Back up for the next case.
    if (sg->sgDesc.diskDataPP[1]->availability == DiskUnavailable) {
      ASSERT_EQ(changeDiskStates(sg, 1, &slot, DiskStatusUnchanged, DiskRecovering, 0), E_OK);
    }
    ASSERT_EQ(changeDiskStates(sg, 1, &slot, DiskStatusUnchanged, DiskAvailable, 0), E_OK);
  }
  repairFSRunP = nullptr;
}

// A disk whose flush failed fails every flush while it is up, and is left
// out of them once it is down.  Started again it is flushed anew: neither
// its own flushes nor the flush points of the others fail on it (the
// other nodes: SGDescMergeTest.ADiskWhoseFlushFailedIsFlushedAnewOnceNamedBack).
TEST_F(DiskStates, ADiskWhoseFlushFailedIsFlushedAnewOnceStarted)
{
  repairFSRunP = [](StripeGroup *, int) -> Errno { return E_OK; };
  TestCluster cluster;
  cluster.addSelf();
  int slot = 1;
  DiskSched *s = sg->getDisk(slot)->getSched();
  __atomic_store_n(&s->flushFailed, 1, __ATOMIC_SEQ_CST);
  EXPECT_EQ(DiskSched::flushWrittenDisks(), E_IO);
  ASSERT_EQ(changeDiskStates(sg, 1, &slot, DiskStatusUnchanged, DiskUnavailable, 0), E_OK);
  EXPECT_EQ(DiskSched::flushWrittenDisks(), E_OK) << "a disk down is left out";
  std::string name = paths[1];
  char *argv[] = {const_cast<char *>("qxchdisk"), const_cast<char *>("fs1"), const_cast<char *>("start"),
                  const_cast<char *>("-d"), name.data(), nullptr};
  EXPECT_EQ(runQXChangeDisk(-1, sg, 5, argv), E_OK);
  EXPECT_EQ(sg->sgDesc.diskDataPP[slot]->availability, DiskAvailable);
  ASSERT_NE(sg->getDisk(slot), nullptr);
  s = sg->getDisk(slot)->getSched();
  EXPECT_EQ(__atomic_load_n(&s->flushFailed, __ATOMIC_SEQ_CST), 0);
  EXPECT_EQ(s->flushWrites(true), E_OK);
  EXPECT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  // A flush point of the others: the descriptor written to every disk.
  EXPECT_EQ(sg->sgDesc.writeSGDesc(sg, SGDescWriteAll), E_OK);
  repairFSRunP = nullptr;
}

}  // namespace
