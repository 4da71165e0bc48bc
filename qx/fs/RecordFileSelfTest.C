// The self-test of record files (`debugOFRecOrient`), run by the debug
// command "test recorient FS MODE [STEPS]": the file "rec-orient" in the
// file system's root, opened with records of 121072 bytes (not
// sector-aligned), gets the file system's default replication and is
// then read and written at random records (mode 0, `MultipleAccessTest`)
// or written and read back ten times (mode 1, `callAccessTest`).  The
// random test runs the steps asked for (20 by default), not until it
// fails: a command that never ends would hold its thread for good.
#include "qx/fs/RecordFileSelfTest.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "qx/fs/Create.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/PVXMount.h"
#include "qx/fs/PVXOpen.h"
#include "qx/fs/SetQXfattr.h"
#include "qx/fs/SyncFile.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/xvfsHandlers.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/Thread.h"

namespace {

const char kRecFileName[] = "rec-orient";
const int32_t kRecSize = 121072;
const int kDefaultSteps = 20;
// What a read past the file's end answers: the record was never written.
const Errno E_PAST_END = 27;
// The open flags: read and write (and create); a regular file's mode.
const int kOpenReadWrite = 0x3;
const uint32_t kRegularFile = 0x8000;

enum Operation
{
  opRead = 0,
  opWrite = 1,
};

// `GenerateOperation`: read or write, and a record below 3 blocks' worth.
int GenerateOperation(unsigned *seedP, int64_t perBlock, int64_t *recP)
{
  *recP = static_cast<int64_t>(rand_r(seedP) % static_cast<int>(3 * perBlock));
  return rand_r(seedP) % 2 == 0 ? opRead : opWrite;
}

// The blocks up to the record's appended first, one after the other
// from the file's end (an empty file has none).
Errno appendIfNeeded(OpenInstance *oiP, int64_t rec, std::vector<char> *blockP)
{
  OpenFile *fP = oiP->ofP.get();
  const int64_t bs = fP->metadata.dataBytesPerFileBlock;
  const int64_t perBlock = fP->recordsPerBlock;
  if (bs <= 0 || perBlock <= 0)
    return E_INVAL;
  const int64_t size = __atomic_load_n(&fP->metadata.inode.fileSize, __ATOMIC_SEQ_CST);
  const int64_t last = size > 0 ? (size - 1) / bs : -1;
  for (int64_t k = last + 1; k <= rec / perBlock; k++)
  {
    Errno err = oiP->AppendBlockOfRecords(k * perBlock, blockP->data(), static_cast<int32_t>(blockP->size()));
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

// A record of random decimal digits and the sum of their values.
Errno writeDigits(OpenInstance *oiP, int64_t rec, unsigned *seedP, std::vector<char> *bufP)
{
  unsigned sum = 0;
  for (int32_t i = 0; i < kRecSize - 1; i++)
  {
    const int d = rand_r(seedP) % 10;
    (*bufP)[i] = static_cast<char>('0' + d);
    sum += static_cast<unsigned>(d);
  }
  (*bufP)[kRecSize - 1] = static_cast<char>(sum % 256);
  return oiP->writeRecord(rec, kRecSize, bufP->data());
}

// A record read back: all zeros when never written, else its sum right.
Errno checkDigits(OpenInstance *oiP, int64_t rec, std::vector<char> *bufP)
{
  Errno err = oiP->readRecord(rec, kRecSize, bufP->data(), nullptr);
  if (err == E_PAST_END)
    return E_OK;
  if (err != E_OK)
    return err;
  const char *p = bufP->data();
  if (p[0] == 0)
  {
    for (int32_t i = 0; i < kRecSize; i++)
      if (p[i] != 0)
      {
        dprintf("Uninitialized record is not zeroed out.\n");
        return E_VALIDATE;
      }
    return E_OK;
  }
  unsigned sum = 0;
  for (int32_t i = 0; i < kRecSize - 1; i++)
    sum += static_cast<unsigned>(p[i] - '0');
  if (static_cast<unsigned char>(p[kRecSize - 1]) != sum % 256)
  {
    dprintf("Write check failed\n");
    return E_VALIDATE;
  }
  return E_OK;
}

// `MultipleAccessTest`: steps of a random read or write, half a second
// apart.
Errno MultipleAccessTest(OpenInstance *oiP, int steps)
{
  unsigned seed = static_cast<unsigned>(getpid());
  const int64_t perBlock = oiP->ofP.get()->recordsPerBlock;
  std::vector<char> buf(kRecSize), block(static_cast<size_t>(oiP->ofP.get()->metadata.dataBytesPerFileBlock));
  for (int i = 0; i < steps; i++)
  {
    int64_t rec = 0;
    const int op = GenerateOperation(&seed, perBlock, &rec);
    Errno err = E_OK;
    if (op == opWrite)
    {
      err = appendIfNeeded(oiP, rec, &block);
      if (err == E_OK)
        err = writeDigits(oiP, rec, &seed, &buf);
    }
    else
      err = checkDigits(oiP, rec, &buf);
    dprintf("step %d: %s record %lld: %d\n", i, op == opWrite ? "write" : "read", static_cast<long long>(rec), err);
    if (err != E_OK)
      return err;
    Thread::delayFor(HiResTime(0, 500000000), 0, "delayed");
  }
  return E_OK;
}

// `callAccessTest`: ten records below 6 written with "0123456789" over
// their first 128 bytes and read back.
Errno callAccessTest(OpenInstance *oiP)
{
  unsigned seed = static_cast<unsigned>(getpid());
  std::vector<char> buf(kRecSize), back(kRecSize),
    block(static_cast<size_t>(oiP->ofP.get()->metadata.dataBytesPerFileBlock));
  for (int i = 0; i < 10; i++)
  {
    const int64_t rec = rand_r(&seed) % 6;
    for (int k = 0; k < 128; k++)
      buf[k] = static_cast<char>('0' + k % 10);
    Errno err = appendIfNeeded(oiP, rec, &block);
    if (err == E_OK)
      err = oiP->writeRecord(rec, kRecSize, buf.data());
    if (err == E_OK)
      err = oiP->readRecord(rec, kRecSize, back.data(), nullptr);
    if (err != E_OK)
      return err;
    if (memcmp(buf.data(), back.data(), 128) != 0)
    {
      dprintf("Record context mismach.\n");
      return E_VALIDATE;
    }
  }
  return E_OK;
}

// The test file, made when missing, opened with its records.
Errno openTestFile(StripeGroup *sgP, OpenInstance **oiPP)
{
  ext_cred_t cred{};
  FileUID id;
  unsigned existed = 0;
  FileUID root = FileUID::anyGeneration(RootDirInode);
  root.gen.set(RootDirGen);
  Errno err = PVXCreate(sgP, root, kRecFileName, kOpenReadWrite, &cred, INODE_USERFILE, kRegularFile | 0600, 0, 0,
                        &id, nullptr, nullptr, 0, 0, &existed);
  if (err != E_OK)
  {
    dprintf("create of %s failed: %d\n", kRecFileName, err);
    return err;
  }
  err = PVXOpen(sgP, &id, kOpenReadWrite, 0, nullptr, nullptr, oiPP, 0, kRecSize, 0);
  if (err != E_OK)
    dprintf("open of %s with %d-byte records failed: %d\n", kRecFileName, kRecSize, err);
  if (err != E_OK || existed != 0)
    return err;
  const StripeGroupDesc &d = sgP->sgDesc;
  QXfattrChange c{QX_CHANGE_REPLICATION, 0, d.defaultDataReplicas, d.defaultMaxDataReplicas,
                  d.defaultMetadataReplicas, d.defaultMaxMetadataReplicas, nullptr};
  qxfattrReasonCodeInfo rc{};
  err = PVXSetQXfattr(*oiPP, c, &cred, &rc);
  if (err == E_OK)
    err = PVXSyncFile(sgP, id.inodeNum, 0, WholeFileRange);
  if (err != E_OK)
  {
    (void)PVXClose(*oiPP, 0);
    *oiPP = nullptr;
    FileUID target;
    (void)PVXRemove(sgP, root, kRecFileName, &target, 0, 1, &cred);
  }
  return err;
}

}  // namespace

Errno debugOFRecOrient(StripeGroup *sgP, int mode, int steps)
{
  if (mode != 0 && mode != 1)
    return E_INVAL;
  OpenInstance *oiP = nullptr;
  Errno err = openTestFile(sgP, &oiP);
  if (err != E_OK)
    return err;
  err = mode == 0 ? MultipleAccessTest(oiP, steps > 0 ? steps : kDefaultSteps) : callAccessTest(oiP);
  const Errno cerr = PVXClose(oiP, 0);
  return err != E_OK ? err : cerr;
}

int recordFileTestCommand(const char *rest)
{
  char name[256] = "";
  int mode = 0, steps = 0;
  if (sscanf(rest, " %255s %d %d", name, &mode, &steps) < 2 || (mode != 0 && mode != 1) || steps < 0)
  {
    dprintf("usage: test recorient sgName 0|1 [steps]\n");
    return E_INVAL;
  }
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroupByName(&sgP, name, 0, nullptr, -1) != E_OK || sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", name);
    return E_INVAL;
  }
  const Errno err = sgP->fsP.get() == nullptr ? 19 : debugOFRecOrient(sgP, mode, steps);
  dprintf("record file test of %s: %s (%d)\n", name, err == E_OK ? "passed" : "failed", err);
  sgP->EndUse();
  return err;
}
