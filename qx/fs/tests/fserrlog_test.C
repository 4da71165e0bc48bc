// Structure-error entries: the sense data as the error log prints it, the
// packing limits, and the stop that "assertOnStructureError" asks for.
#include "qx/disk/fserrlog.h"

#include <gtest/gtest.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/tests/errLogCapture.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"

namespace {

typedef std::vector<uint8_t> Bytes;

std::vector<std::string> &lines = logLines;

class FSErrorTest : public ErrLogTest
{
};

// The sense bytes of the captured entry, read back from its hexadecimal
// lines; the tag of its lines in *tagP.
Bytes senseOfEntry(int *tagP)
{
  Bytes b;
  *tagP = -1;
  for (const std::string &l : lines)
  {
    int tag;
    if (sscanf(l.c_str(), "Error=BRIX_FSSTRUCT, ID=0x94B1F045, Tag=%d:", &tag) != 1)
      continue;
    *tagP = tag;
    size_t at = l.find(":   ");
    std::string body = l.substr(at + 4);
    if (body.compare(0, 1, " ") != 0 || body.find("Invalid") != std::string::npos)
      continue;
    for (size_t i = 1; i + 2 <= body.size(); i += 3)
      b.push_back(static_cast<uint8_t>(std::stoul(body.substr(i, 2), nullptr, 16)));
  }
  return b;
}

template <typename T>
void put(Bytes &b, T v)
{
  const auto *p = reinterpret_cast<const uint8_t *>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

TEST_F(FSErrorTest, InodeImageFillsTheSenseData)
{
  std::vector<uint8_t> image(1000);
  for (size_t i = 0; i < image.size(); i++)
    image[i] = static_cast<uint8_t>(i);
  LogFSError(FSErrInodeReplicas, "fs1", "4 v", 4711u, image.data(), 1000);

  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Error=BRIX_FSSTRUCT, ID=0x94B1F045, Tag="), std::string::npos);
  EXPECT_NE(lines[0].find("Invalid disk data structure.  Error code 104.   Volume fs1 "),
            std::string::npos);
  int tag;
  Bytes sense = senseOfEntry(&tag);
  EXPECT_GT(tag, 0);
  Bytes want;
  put<uint16_t>(want, 104);
  put<uint32_t>(want, 4711);
  put<int32_t>(want, 1000);
  want.insert(want.end(), image.begin(), image.begin() + 146);
  ASSERT_EQ(want.size(), 156u);
  EXPECT_EQ(sense, want);
}

Bytes fill(FSError code, const char *format, ...)
{
  unsigned char sense[FSERR_SENSE_LEN];
  va_list ap;
  va_start(ap, format);
  int used = FillFSErrorSense(sense, code, format, ap);
  va_end(ap);
  for (int i = used; i < FSERR_SENSE_LEN; i++)
    EXPECT_EQ(sense[i], 0) << i;
  return Bytes(sense, sense + used);
}

TEST_F(FSErrorTest, FieldsArePackedUntilOneDoesNotFit)
{
  DiskAddr96 a(0x00000003, 0x1122334455ull);
  Bytes twelve = fill(FSErrBadDiskAddr, "d d d d d d d d d d d d d", &a, &a, &a, &a, &a, &a, &a,
                      &a, &a, &a, &a, &a, &a);
  ASSERT_EQ(twelve.size(), 2u + 12 * 12);
  EXPECT_EQ(Bytes(twelve.begin() + 2, twelve.begin() + 14),
            Bytes({0, 0, 0, 3, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55}));

  // Unknown letters take no argument.
  Bytes two = fill(FSErrAlloc, "4x4", 7u, 9u);
  Bytes want;
  put<uint16_t>(want, 114);
  put<uint32_t>(want, 7);
  put<uint32_t>(want, 9);
  EXPECT_EQ(two, want);

  // 2, 8, a broken replicated address (FF FF), an fsDiskAddr with its
  // subblocks; then a field that finds no room drops the later ones.
  RepDiskAddr broken;
  broken.setBroken();
  fsDiskAddr f;
  f.append(a);
  f.nSubblocks = 4;
  Bytes mixed = fill(FSErrValidate, "2 8 r f", 0x12345, 0x0102030405060708ull, &broken, &f);
  want.clear();
  put<uint16_t>(want, 108);
  put<uint16_t>(want, 0x2345);
  put<uint64_t>(want, 0x0102030405060708ull);
  want.push_back(0xFF);
  want.push_back(0xFF);
  put<uint16_t>(want, 1);
  want.insert(want.end(), {0, 0, 0, 3, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55});
  put<uint16_t>(want, 4);
  EXPECT_EQ(mixed, want);

  char big[200] = {};
  Bytes cut = fill(FSErrValidate, "v 4 2", big, 150, 1u, 2);
  EXPECT_EQ(cut.size(), 156u);  // 2 + 4 + 150; the 4 and the 2 are dropped
  Bytes noRoom = fill(FSErrValidate, "v v", big, 148, big, 10);
  EXPECT_EQ(noRoom.size(), 154u);  // the second length needs 4 bytes, 2 are left
}

// The file system check's own thread is exempt (runtime_threads_test).
TEST_F(FSErrorTest, AssertOnStructureErrorStopsTheDaemon)
{
  AssertOnStructureError = 1;
  EXPECT_DEATH(LogFSError(FSErrDirBlock, "fs1", "4", 1u), "Assert on Structure Error");
}

}  // namespace
