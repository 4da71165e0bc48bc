// The event-box lines of the dump: a line is kept only when it fits in
// what is left of the buffer (a later shorter one still may), and each
// box gives its fields in the order and form the dump readers expect.
#include "qx/dmapi/dmEventBoxDump.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/tasking/dmEventBoxStatus.h"

namespace {

// A box as the segment holds it: plain bytes, zeroed.
template <typename Box>
struct RawBox
{
  alignas(8) unsigned char bytes[sizeof(Box)] = {};
  Box &operator*() { return *reinterpret_cast<Box *>(bytes); }
};

std::vector<std::string> strings(const char *bufP, const dmDumpBuf &b)
{
  std::vector<std::string> v;
  const char *p = bufP;
  for (int i = 0; i < b.numStr; i++)
  {
    v.emplace_back(p);
    p += v.back().size() + 1;
  }
  EXPECT_EQ(p - bufP, b.used);
  return v;
}

TEST(DmEventBoxDump, ALineIsKeptOnlyWhenItFitsAndALaterShorterOneStillMay)
{
  char buf[40];
  char scratch[DM_DUMP_LINE_MAX];
  dmDumpBuf b = {buf, sizeof buf, 0, 0, scratch};
  dmDumpPut(b, "%s", std::string(29, 'a').c_str());  // 30 bytes with its NUL
  dmDumpPut(b, "%s", std::string(10, 'b').c_str());  // 11 do not fit in 10
  dmDumpPut(b, "%s", "");                            // empty: never kept
  dmDumpPut(b, "%s", "100%");                        // user text as it is
  EXPECT_EQ(strings(buf, b), (std::vector<std::string>{std::string(29, 'a'), "100%"}));
  EXPECT_EQ(b.left, 5);
}

TEST(DmEventBoxDump, TheLinesOfABoxAndItsElement)
{
  char buf[4096];
  char scratch[DM_DUMP_LINE_MAX];
  RawBox<MBdmDataEventbox> raw;
  MBdmDataEventbox &box = *raw;
  box.head.hdr.msgType = kDmDataEventSync;
  box.head.status = dmEbTimeoutExpired;
  box.head.doTimeout = 0;
  box.head.timeoutCount = 0;
  box.head.recoveryCount = box.head.orphanTimeoutCount = -1;
  box.head.doOrphanTimeout = 1;
  box.head.eventToken = dmScalar128{{0x1A, 0x2B, 0x3C, 0x4D}};
  box.head.eventType = DM_EVENT_WRITE;
  box.head.sessLoc.sid.set(0x0A0B0C0D11223344ull);
  box.head.sessLoc.node = 7;
  box.head.sgId.word[0] = 0xC0A80001;
  box.head.sgId.word[1] = 0x5F000002;
  box.head.response = DM_RESP_ABORT;
  box.head.dmrc = 28;
  box.element.handle.fsId = box.head.sgId;
  box.element.handle.inode.set(0xFFFFFFFEull);
  box.element.handle.generation = 0x01020304;
  box.element.offset.set(static_cast<uint64_t>(-5));
  box.element.length.set(4096);
  dmDumpBuf b = {buf, sizeof buf, 0, 0, scratch};
  dmEventBoxKDump(&box.head.hdr, b);
  std::string all;
  for (const std::string &s : strings(buf, b))
    all += s;
  EXPECT_EQ(all, "\n    WRITE event\n"
                 "      status: timeoutExpired   msgType: MBdmDataEventSync\n"
                 "      doTimeout:       no   timeoutCount:       0\n"
                 "      doRecovery:      no   recoveryCount:      -1\n"
                 "      doOrphanTimeout: yes  OrphanTimeoutCount: -1\n"
                 "      Token: 0x0000001A-0000002B-0000003C-0000004D\n"
                 "      Session id: 112233440A0B0C0D   Session node (index): 7"
                 "      StripeGroup id: C0A80001:5F000002\n"
                 "      response: DM_RESP_ABORT   dmrc: 28\n"
                 "      de_handle: sgId C0A80001:5F000002 inode -2 gen 0x4030201 \n"
                 "      de_offset: -5   de_length: 4096\n");

  // Out-of-range fields are named as such; the constant handles and
  // tokens by their names; a box of another message gives nothing.
  RawBox<MBdmCancelEventbox> rawCancel;
  MBdmCancelEventbox &cancel = *rawCancel;
  cancel.head.hdr.msgType = kDmCancelEvent;
  cancel.head.status = 9;
  cancel.head.eventType = 24;
  cancel.head.eventToken = dmInvalidToken;
  cancel.head.response = 4;
  cancel.element.ceToken = dmScalar128{{1, 2, 3, 4}};
  b = {buf, sizeof buf, 0, 0, scratch};
  dmEventBoxKDump(&cancel.head.hdr, b);
  std::vector<std::string> v = strings(buf, b);
  ASSERT_EQ(v.size(), 11u);
  EXPECT_EQ(v[0], "\n    ??INVALID?? event\n");
  EXPECT_EQ(v[1], "      status: ??INVALID??   msgType: MBdmCancelEvent\n");
  EXPECT_EQ(v[5], "      Token: DM_INVALID_TOKEN\n");
  EXPECT_EQ(v[8], "      response: ??INVALID??   dmrc: 0\n");
  EXPECT_EQ(v[9], "      ce_token:    0x00000001-00000002-00000003-00000004 \n");
  RawBox<MBdmDataEventbox> rawGlobal;
  memcpy(rawGlobal.bytes, raw.bytes, sizeof raw.bytes);
  MBdmDataEventbox &global = *rawGlobal;
  global.element.handle = dmGlobalFileHandle;
  global.head.eventToken = dmNoToken;
  b = {buf, sizeof buf, 0, 0, scratch};
  dmEventBoxKDump(&global.head.hdr, b);
  v = strings(buf, b);
  ASSERT_EQ(v.size(), 11u);
  EXPECT_EQ(v[5], "      Token: DM_NO_TOKEN\n");
  EXPECT_EQ(v[9], "      de_handle: sgId 00000000:00000000 inode 0 gen 0xFFFFFFFF DM_GLOBAL_FILEHANDLE\n");
  global.head.hdr.msgType = 60;
  b = {buf, sizeof buf, 0, 0, scratch};
  dmEventBoxKDump(&global.head.hdr, b);
  EXPECT_EQ(b.numStr, 0);
}

}  // namespace
