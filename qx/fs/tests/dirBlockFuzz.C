// Fuzz target of directory blocks read from disk: any bytes as a 512-byte
// first block (16-byte units, 512-byte sectors) must end in a check
// result or an error code, never in a read past the block, a hang or an
// assertion.  The bytes given are the whole mapped block, so a short input
// is a short mapping.  Blocks whose header passes go through the reading
// operations and a rebuild; blocks that pass the full check also through
// an insert and a delete, and must pass it again afterwards.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qx/fs/Direct.h"
#include "qx/stripe/StripeGroupDesc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0 || size > 512)
    return 0;
  char *buf = static_cast<char *>(malloc(size));
  memcpy(buf, data, size);
  StripeGroupDesc desc;
  desc.metadataAtomicSectorSize = 512;
  desc.subblockSize = 512;
  desc.dirAlignmentShift = 4;
  desc.diskAddrSize = 6;
  DirLayout dl;
  dl.init(&desc, 1);
  FileUID dir;
  dir.inodeNum = 77;
  Direct d;
  if (d.dinitContig(&dl, nullptr, dir, 0, buf, static_cast<int>(size), 0, 0) != E_OK)
    abort();
  if (d.checkHeader() != 0)
  {
    free(buf);
    return 0;
  }
  (void)d.checkMinimal();
  int rc = d.check();

  int stop, pred;
  (void)d.search("..", 0, &stop, &pred);
  (void)d.search("a", d.hashInternal(foldName("a")), &stop, &pred);
  DirEntryRef ref;
  int elen, rest, merged;
  int64_t ov;
  Errno reserveErr = d.dreserve("new-name", foldName("new-name"), &ref, &elen, &rest, &ov);
  FileUID uids[64];
  int n;
  (void)d.getAllEntries(uids, 64, &n);
  int cursor = 0;
  char name[MAX_DIR_NAME + 1];
  for (int i = 0; i < 64 && d.getEntry(&cursor, nullptr, name, nullptr) == E_OK; i++)
    if (strlen(name) > MAX_DIR_NAME)
      abort();
  if (d.dquery("a", foldName("a"), nullptr, &ref, &elen, &merged, &ov) == E_OK && rc == 0)
  {
    if (d.ddelete("a", foldName("a"), ref, merged) != E_OK || d.check() != 0)
      abort();
  }
  if (rc == 0 && reserveErr == E_OK)
  {
    FileUID u;
    u.inodeNum = 5;
    if (d.dreserve("new-name", foldName("new-name"), &ref, &elen, &rest, &ov) == E_OK &&
        (d.dinsert("new-name", foldName("new-name"), u, 0x8000, 0, ref, rest) != E_OK || d.check() != 0))
      abort();
  }

  // The rebuild trusts only the areas: afterwards the block passes.
  memcpy(buf, data, size);
  Errno err = d.drebuild();
  if (err == E_OK && d.check() != 0)
    abort();
  free(buf);
  return 0;
}

#ifndef KOVA_LIBFUZZER
#include <gtest/gtest.h>

// The checked-in blocks themselves pass.
TEST(DirBlockFuzzTest, CorpusBlocksPass)
{
  for (const char *f : {"first-block", "four-entries", "after-delete"})
  {
    std::string path = std::string(KOVA_FUZZ_CORPUS).append("/").append(f);
    FILE *fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr) << path;
    char buf[512];
    ASSERT_EQ(fread(buf, 1, sizeof buf, fp), sizeof buf);
    fclose(fp);
    StripeGroupDesc desc;
    desc.metadataAtomicSectorSize = 512;
    desc.subblockSize = 512;
    desc.dirAlignmentShift = 4;
    desc.diskAddrSize = 6;
    DirLayout dl;
    dl.init(&desc, 1);
    Direct d;
    ASSERT_EQ(d.dinitContig(&dl, nullptr, FileUID(), 0, buf, 512, 0, 0), E_OK);
    EXPECT_EQ(d.check(), 0) << f;
  }
}
#endif
