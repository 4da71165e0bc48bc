// Descriptor replicas on file-backed disks: migration when the disks or
// failure groups change, propagation to every other disk with its failures,
// repair of Recovering disks, and what every replica holds afterwards.
#include "qx/stripe/tests/sgDescDiskFixture.h"

#include <functional>

#include "qx/tasking/TriggerPoint.h"

namespace {

bool triggerArmed(const char *name)
{
  std::string out = captureDump([] { TriggerPoint::dump(); });
  size_t at = out.find(name);
  EXPECT_NE(at, std::string::npos) << out;
  std::string line = out.substr(at, out.find('\n', at) - at);
  return line.find("disabled") == std::string::npos;
}

const std::vector<FixtureDisk> threeGroups = {{1, 1}, {2, 1}, {3, 1}};

TEST_F(SGDescDiskTest, EveryDiskHoldsTheSameDescriptorAfterTheFirstWrite)
{
  build(threeGroups);
  EXPECT_EQ(weights(), "11 11 11 ");
  EXPECT_TRUE(cmpAreas(0, 1));
  EXPECT_TRUE(cmpAreas(0, 2));
  StripeGroupDesc back;
  ASSERT_EQ(decodeArea(2, &back), E_OK);
  EXPECT_TRUE(back == sg->sgDesc);
  back.recycle();
}

TEST_F(SGDescDiskTest, MigrateWithUnchangedDisksWritesNothing)
{
  build(threeGroups);
  std::vector<int> before = allWrites();
  std::string area0 = area(0);
  int version = sg->sgDesc.configVersion;
  EXPECT_EQ(sg->sgDesc.migrate(sg), E_OK);
  EXPECT_EQ(allWrites(), before);
  EXPECT_EQ(area(0), area0);
  EXPECT_EQ(sg->sgDesc.configVersion, version);
  EXPECT_EQ(sg->sgDesc.descMigratePending, 0);
}

// What changes the replica set, and the state every replica ends in.
TEST_F(SGDescDiskTest, MigrationFollowedByPropagation)
{
  struct Case
  {
    const char *what;
    std::vector<FixtureDisk> disks;
    std::function<void(StripeGroupDesc &)> change;
    const char *weightsAfter;
  } cases[] = {
    {"one more failure group covered", {{1, 1}, {1, 1}, {2, 1}, {3, 1}},
     [](StripeGroupDesc &d) {
       // The set in force covers groups 1 and 2 only.
       for (int i = 0; i < 4; i++)
         d.diskDataPP[i]->quorumWeight[0] = d.diskDataPP[i]->quorumWeight[1] = i < 3 ? 1 : 0;
     },
     "11 00 11 11 "},
    {"one fewer unavailable replica", {{1, 1}, {2, 1}, {3, 1}, {4, 1}},
     [](StripeGroupDesc &d) {
       // A replica disk went down: the fourth disk takes its place.
       d.diskDataPP[1]->availability = DiskUnavailable;
       d.diskDataPP[3]->quorumWeight[0] = d.diskDataPP[3]->quorumWeight[1] = 0;
       d.diskDataPP[1]->quorumWeight[0] = d.diskDataPP[1]->quorumWeight[1] = 1;
     },
     "11 00 11 11 "},
    {"one fewer replica on a disk not in use", {{1, 1}, {2, 1}, {3, 1}, {4, 1}},
     [](StripeGroupDesc &d) {
       d.diskDataPP[2]->status = Suspended;
       d.diskDataPP[3]->quorumWeight[0] = d.diskDataPP[3]->quorumWeight[1] = 0;
       d.diskDataPP[2]->quorumWeight[0] = d.diskDataPP[2]->quorumWeight[1] = 1;
     },
     "11 11 00 11 "},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    build(c.disks);
    // Every replica written at every step, so that all replicas end equal.
    writeAllDescReplicas = 1;
    c.change(sg->sgDesc);
    ASSERT_EQ(sg->sgDesc.calcStripeGroupParms2(0), E_OK);
    int version = sg->sgDesc.configVersion;
    int dataVersion = sg->sgDesc.diskDataVersion;
    EXPECT_EQ(sg->sgDesc.migrate(sg), E_OK);
    EXPECT_EQ(weights(), c.weightsAfter);
    EXPECT_EQ(sg->sgDesc.descMigratePending, 0);
    EXPECT_EQ(sg->sgDesc.configVersion, version + 3);  // migrate, propagate, complete
    EXPECT_EQ(sg->sgDesc.diskDataVersion, dataVersion + 2);  // new set, then the sets made equal
    std::string text = dumpText(sg->sgDesc);
    EXPECT_NE(text.find("    read quorum {2,2}, write quorum {2,2} (out of {3,3}) migrate complete\n"),
              std::string::npos)
      << text;
    expectPropagated();
    TearDown();
  }
}

// A propagation that may not carry on leaves the migration pending; the
// disk it could not write still holds the image written with both sets.
TEST_F(SGDescDiskTest, IntolerablePropagationFailureLeavesTheMigrationPending)
{
  build({{1, 1}, {1, 1}, {2, 1}, {3, 1}});
  for (int i = 0; i < 4; i++)
    rec(i)->quorumWeight[0] = rec(i)->quorumWeight[1] = i < 3 ? 1 : 0;
  panicOnDiskFail = 1;
  TriggerPoint::arm("failPropagateSGDesc", 1);  // the one disk left out of the new set
  EXPECT_EQ(sg->sgDesc.migrate(sg), E_IO);
  EXPECT_FALSE(triggerArmed("failPropagateSGDesc"));
  EXPECT_EQ(sg->sgDesc.descMigratePending, 1);
  EXPECT_NE(dumpText(sg->sgDesc).find("(out of {3,3}) migrate pending\n"), std::string::npos);
  StripeGroupDesc left;
  ASSERT_EQ(decodeArea(1, &left), E_OK);
  std::string text = dumpText(left);
  EXPECT_NE(text.find("    read quorum {2,2}, write quorum {2,2} (out of {3,3}) migrate pending\n"),
            std::string::npos)
    << text;
  EXPECT_NE(text.find("quorum weight {1,0}"), std::string::npos) << text;
  EXPECT_NE(text.find("quorum weight {0,1}"), std::string::npos) << text;
  left.recycle();
  // The next propagation completes it.
  writeAllDescReplicas = 1;
  EXPECT_EQ(sg->sgDesc.propagateSGDesc(sg), E_OK);
  EXPECT_EQ(sg->sgDesc.descMigratePending, 0);
  expectPropagated();
}

// Every eligible disk counts the trigger down; the one that brings it to 0
// fails with 5 without being written, the trigger is disarmed, and the
// failure is tolerated: that disk becomes Unavailable.
TEST_F(SGDescDiskTest, TriggerArmedAtThreeFailsTheThirdEligibleDisk)
{
  build({{1, 1}, {2, 1}, {3, 1}, {1, 1}, {2, 1}, {3, 1}});
  ASSERT_EQ(weights(), "11 11 11 00 00 00 ");
  std::vector<std::string> before;
  for (int i = 0; i < 6; i++)
  {
    setArea(i, std::string(4096, '\0'));
    before.push_back(area(i));
  }
  sg->sgDesc.descMigratePending = 1;
  writeAllDescReplicas = 1;
  TriggerPoint::arm("failPropagateSGDesc", 3);
  int version = sg->sgDesc.configVersion;
  EXPECT_EQ(sg->sgDesc.propagateSGDesc(sg), E_OK);
  EXPECT_FALSE(triggerArmed("failPropagateSGDesc"));
  int failed = -1, nFailed = 0;
  for (int i = 3; i < 6; i++)
    if (rec(i)->availability == DiskUnavailable)
    {
      failed = i;
      nFailed++;
    }
  ASSERT_EQ(nFailed, 1);
  EXPECT_EQ(area(failed), before[failed]);  // not written
  EXPECT_EQ(rec(failed)->failureConfigVersion, version + 1);
  EXPECT_FALSE(sg->getDisk(failed)->isOnline());
  EXPECT_EQ(sg->sgDesc.descMigratePending, 0);
  EXPECT_EQ(sg->sgDesc.configVersion, version + 2);
  expectPropagated();
}

// A disk without an online Disk object fails propagation with 46; whether
// the file system carries on depends on what the disk holds,
// "panicondiskfail" and the replicas the file system allows.
TEST_F(SGDescDiskTest, PropagationFailureToleratedOrNot)
{
  struct Case
  {
    const char *what;
    int meta;
    int panicSetting;  // 0 no, 1 yes, 2 meta
    int maxAllowed;
    Errno want;
  } cases[] = {
    {"data-only disk, panic on metadata disks only", 0, 2, 1, E_OK},
    {"metadata disk, panic on metadata disks only", 1, 2, 1, 46},
    {"data-only disk, no panic, one failure group allowed", 0, 0, 1, 46},
    {"metadata disk, two failure groups allowed", 1, 0, 2, E_OK},
    {"panic on any disk failure", 0, 1, 2, 46},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    build({{1, 1}, {2, 1}, {3, 1}, {4, c.meta}});
    ASSERT_EQ(weights(), "11 11 11 00 ");
    Disk *gone = sg->getDisk(3);
    ASSERT_EQ(gone->devClose(0, E_OK), E_OK);
    panicOnDiskFail = c.panicSetting;
    sg->sgDesc.maxAllowedReplicas = c.maxAllowed;
    sg->sgDesc.descMigratePending = 1;
    int version = sg->sgDesc.configVersion;
    EXPECT_EQ(sg->sgDesc.propagateSGDesc(sg), c.want);
    if (c.want == E_OK)
    {
      EXPECT_EQ(rec(3)->availability, DiskUnavailable);
      EXPECT_EQ(rec(3)->failureConfigVersion, version + 1);
      EXPECT_EQ(sg->sgDesc.descMigratePending, 0);
      StripeGroupDesc back;
      ASSERT_EQ(decodeArea(0, &back), E_OK);
      EXPECT_EQ(back.diskDataPP[3]->availability, DiskUnavailable);
      back.recycle();
    }
    else
    {
      EXPECT_EQ(rec(3)->availability, DiskAvailable);
      EXPECT_EQ(sg->sgDesc.descMigratePending, 1);
    }
    TearDown();
  }
}

TEST_F(SGDescDiskTest, RepairRewritesRecoveringDisksOnly)
{
  build({{1, 1}, {2, 1}, {3, 1}, {4, 1}});
  // Nothing Recovering: nothing written.
  std::vector<int> before = allWrites();
  EXPECT_EQ(sg->sgDesc.repairSGDesc(sg), E_OK);
  EXPECT_EQ(allWrites(), before);

  // A damaged replica is refused by the decoder and rewritten by repair.
  setArea(1, std::string(static_cast<size_t>(sg->sgDesc.sgDescAreaSize), '\0'));
  StripeGroupDesc back;
  EXPECT_NE(decodeArea(1, &back), E_OK);
  back.recycle();
  EXPECT_FALSE(cmpAreas(0, 1));
  rec(1)->availability = DiskRecovering;
  // A Recovering disk without an online Disk object fails with 46, the
  // other is still written.
  rec(3)->availability = DiskRecovering;
  ASSERT_EQ(sg->getDisk(3)->devClose(0, E_OK), E_OK);
  EXPECT_EQ(sg->sgDesc.repairSGDesc(sg), 46);
  // The area holds the in-memory descriptor again.
  ASSERT_EQ(decodeArea(1, &back), E_OK);
  EXPECT_TRUE(back == sg->sgDesc);
  back.recycle();
  EXPECT_EQ(writes(0), before[0]);
  EXPECT_EQ(writes(2), before[2]);
  // With the good disks Recovering too, all read back equal.
  rec(0)->availability = rec(2)->availability = DiskRecovering;
  EXPECT_EQ(sg->sgDesc.repairSGDesc(sg), 46);
  EXPECT_TRUE(cmpAreas(0, 1));
  EXPECT_TRUE(cmpAreas(0, 2));
}

TEST_F(SGDescDiskTest, QuorumWriteSkipsAnUnavailableReplicaFirst)
{
  build(threeGroups);
  rec(1)->availability = DiskUnavailable;
  std::vector<int> before = allWrites();
  sg->sgDesc.configVersion++;
  EXPECT_EQ(sg->sgDesc.writeSGDesc(sg, 0), E_OK);
  std::vector<int> after = allWrites();
  EXPECT_GT(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_GT(after[2], before[2]);
  EXPECT_EQ(sg->sgDesc.configVersionOnDisk, sg->sgDesc.configVersion);
  // A closed replica disk is opened for the write and closed again.
  ASSERT_EQ(sg->getDisk(2)->devClose(0, E_OK), E_OK);
  std::string old2 = area(2);
  sg->sgDesc.configVersion++;
  EXPECT_EQ(sg->sgDesc.writeSGDesc(sg, 0), E_OK);
  EXPECT_NE(area(2), old2);
  EXPECT_FALSE(sg->getDisk(2)->isOnline());
  // One that cannot be opened: no write quorum, the open's error, and the
  // version on disk stays.
  unlink(paths[2].c_str());
  ASSERT_EQ(sg->getDisk(1)->devClose(0, E_OK), E_OK);
  unlink(paths[1].c_str());
  sg->sgDesc.configVersion++;
  EXPECT_NE(sg->sgDesc.writeSGDesc(sg, 0), E_OK);
  EXPECT_EQ(sg->sgDesc.configVersionOnDisk, sg->sgDesc.configVersion - 1);
}

TEST_F(SGDescDiskTest, ProbeAfterAnIOErrorReadsTheDiskDescriptorSector)
{
  build(threeGroups);
  EXPECT_EQ(StripeGroupDesc::ReadDiskDescForEio(sg->getDisk(0)), E_OK);
  // Readable without a valid disk descriptor: still 0.
  int fd = open(paths[1].c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, std::string(512, '\0').data(), 512, 512), 512);
  close(fd);
  EXPECT_EQ(StripeGroupDesc::ReadDiskDescForEio(sg->getDisk(1)), E_OK);
  EXPECT_EQ(StripeGroupDesc::ReadDiskDesc(sg->getDisk(1)), E_OK);
}

}  // namespace
