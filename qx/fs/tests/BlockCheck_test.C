// The registry of metadata block checks alone: names, lookups through
// checks, aliases and call records, error kinds, the write check's seal
// and the counts by type.
#include <gtest/gtest.h>

#include <string>

#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/BlockCheck.h"

namespace {

TEST(BlockCheckRegistry, TypesAreFoundByTheirChecksAndCallsAndNamedInCounts)
{
  static int sealed = 0;
  BlockReadCheck refuseOdd = [](const char *p, void *) { return (p[0] & 1) != 0 ? E_VALIDATE : E_OK; };
  BlockReadCheck recordCheck = [](const char *, void *) { return E_OK; };
  BlockWriteCheck sealThenCheck = [](char *p, void *) {
    sealed++;
    p[1] = 'S';
    return (p[0] & 1) != 0 ? E_VALIDATE : E_OK;
  };
  registerBlockCheck(bcFilesetHeader, {"fileset header", 0, refuseOdd, sealThenCheck});
  registerBlockReadAlias(bcFilesetHeader, recordCheck);

  EXPECT_STREQ(blockCheckName(bcFilesetHeader), "fileset header");
  EXPECT_STREQ(blockCheckName(bcOther), "other");
  EXPECT_STREQ(blockCheckName(nBlockCheckTypes), "other");
  EXPECT_EQ(blockCheckOf(bcOther), nullptr);
  EXPECT_EQ(blockCheckTypeOf(refuseOdd), bcFilesetHeader);
  EXPECT_EQ(blockCheckTypeOf(recordCheck), bcFilesetHeader);
  EXPECT_EQ(blockCheckTypeOf(nullptr), bcOther);

  // Through a call record: the type it names, else the check's type; a
  // routine of the caller's own is "other".
  BlockCheckCall named{recordCheck, nullptr, bcDirBlock};
  BlockCheckCall byCheck{refuseOdd, nullptr, bcOther};
  EXPECT_EQ(blockCheckTypeOfCall(blockCheckThrough, &named), bcDirBlock);
  EXPECT_EQ(blockCheckTypeOfCall(blockCheckThrough, &byCheck), bcFilesetHeader);
  BlockCheckRoutine own = [](char *, void *) { return E_OK; };
  EXPECT_EQ(blockCheckTypeOfCall(own, &byCheck), bcOther);
  char odd[2] = {1, 0};
  EXPECT_EQ(blockCheckThrough(odd, &byCheck), E_VALIDATE);

  // The write check seals, then judges; a refusal is counted by type.
  const uint64_t before = blockChecksRefused(bcFilesetHeader);
  char even[2] = {2, 0};
  EXPECT_EQ(runBlockWriteCheck(bcFilesetHeader, even, nullptr, "fs1", *DiskAddr96::invalidDiskAddrP), E_OK);
  EXPECT_EQ(even[1], 'S');
  EXPECT_EQ(blockChecksRefused(bcFilesetHeader), before);
  testing::internal::CaptureStderr();
  EXPECT_EQ(runBlockWriteCheck(bcFilesetHeader, odd, nullptr, "fs1", DiskAddr96(2, 4096)), E_VALIDATE);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(blockChecksRefused(bcFilesetHeader), before + 1);
  EXPECT_NE(line.find("fs1: fileset header to be written at"), std::string::npos) << line;
  EXPECT_EQ(sealed, 2);
  // A type without checks has nothing to run before a write.
  EXPECT_EQ(runBlockWriteCheck(bcOther, odd, nullptr, "fs1", *DiskAddr96::invalidDiskAddrP), E_OK);
}

}  // namespace
