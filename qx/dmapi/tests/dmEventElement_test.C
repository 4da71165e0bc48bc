// Events from their transport image to the application's get-events
// buffer.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/dmEventElement.h"
#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/dmapi/shared/dmIdentifiers.h"
#include "qx/dmapi/tests/dmTestSupport.h"

namespace {

const dmToken realTok = {{0x0A000001, 0, 0x100, 0x6955B900}};

// A queued copy of the transport image `image` with its variable data.
template <class Image>
void queued(dmEventElement &out, const Image &image, const char *var = nullptr, uint32_t varLen = 0)
{
  dmEventElement transport;
  ASSERT_EQ(transport.importData(&image, sizeof(image), false), E_OK);
  ASSERT_EQ(out.copyData(transport, reinterpret_cast<const uint8_t *>(var), varLen), E_OK);
}

dmDataEventImage readEvent(const dmHandleRec &h)
{
  dmDataEventImage d{};
  d.base.type = DM_EVENT_READ;
  d.base.token = realTok;
  d.base.sequence = realTok;
  d.base.nodeid = 3;
  d.handle = h;
  d.offset.set(4096);
  d.length.set(512);
  return d;
}

dmNamespEventImage namespEvent(uint32_t type, uint32_t len1, uint32_t len2)
{
  dmNamespEventImage n{};
  n.base.type = type;
  n.base.token = realTok;
  n.handle1 = dmTestFileHandle(2);
  n.handle2 = dmInvalidFileHandle;
  n.name1Len = len1;
  n.name2Len = len2;
  return n;
}

dmEventMsg headAt(const std::vector<uint8_t> &buf, size_t off)
{
  dmEventMsg m;
  memcpy(&m, buf.data() + off, sizeof(m));
  return m;
}

// Lays `events` into one buffer as a final delivery; returns the reported
// length.
uint32_t lay(const std::vector<const dmEventElement *> &events, std::vector<uint8_t> &buf)
{
  uint32_t gap = 0, total = 0;
  for (const dmEventElement *e : events)
    total += e->getLenForGetEvents(&gap);
  buf.assign(total, 0xEE);
  uint8_t *pos = buf.data();
  gap = 0;
  for (size_t i = 0; i < events.size(); i++)
    events[i]->fillGetEventsBuf(&pos, i + 1 == events.size(), &gap);
  EXPECT_EQ(pos, buf.data() + total);
  return total;
}

TEST(DmEventElement, ReadThenCancel)
{
  dmEventElement read, cancel;
  queued(read, readEvent(dmTestFileHandle(7)));
  dmCancelEventImage c{};
  c.base.type = DM_EVENT_CANCEL;
  c.ceToken = realTok;
  queued(cancel, c);

  std::vector<uint8_t> buf;
  EXPECT_EQ(lay({&read, &cancel}, buf), 184u);
  dmEventMsg first = headAt(buf, 0);
  EXPECT_EQ(first.link, 96u);
  EXPECT_EQ(first.type, (uint32_t)DM_EVENT_READ);
  EXPECT_TRUE(first.token == realTok);
  EXPECT_EQ(first.data.offset, 56u);
  EXPECT_EQ(first.data.length, 24u);
  dmDataEventMsg part;
  memcpy(&part, buf.data() + 56, sizeof(part));
  EXPECT_EQ(part.handle.offset, 24u);  // counted from the part's start
  EXPECT_EQ(part.handle.length, 16u);
  EXPECT_EQ(part.offset, 4096);
  EXPECT_EQ(part.length, 512u);
  const uint8_t inode[4] = {0, 0, 0, 7};
  EXPECT_EQ(memcmp(buf.data() + 56 + 24 + 8, inode, 4), 0);

  dmEventMsg second = headAt(buf, 96);
  EXPECT_EQ(second.link, 0u);
  EXPECT_EQ(second.type, (uint32_t)DM_EVENT_CANCEL);
  EXPECT_TRUE(second.token == dmInvalidToken);  // CANCEL waits for no answer
  dmCancelEventMsg cm;
  memcpy(&cm, buf.data() + 96 + 56, sizeof(cm));
  EXPECT_TRUE(cm.token == realTok);
}

TEST(DmEventElement, UserMessageLeavesAGapBeforeTheNext)
{
  dmUserEventImage u{};
  u.base.type = DM_EVENT_USER;
  u.base.token = realTok;  // even: synchronous
  u.msgLen = 5;
  dmEventElement user, create;
  queued(user, u, "hello", 5);
  queued(create, namespEvent(DM_EVENT_CREATE, 4, 0), "abc", 4);

  uint32_t gap = 0;
  EXPECT_EQ(user.getLenForGetEvents(&gap), 61u);
  EXPECT_EQ(gap, 3u);
  std::vector<uint8_t> buf;
  uint32_t total = lay({&user, &create}, buf);
  EXPECT_EQ(total, 64u + 96 + 16 + 4);
  dmEventMsg first = headAt(buf, 0);
  EXPECT_EQ(first.link, 64u);
  EXPECT_EQ(first.data.offset, 56u);
  EXPECT_EQ(first.data.length, 5u);
  EXPECT_EQ(memcmp(buf.data() + 56, "hello", 5), 0);
  dmEventMsg second = headAt(buf, 64);
  EXPECT_EQ(second.type, (uint32_t)DM_EVENT_CREATE);
  EXPECT_EQ(second.link, 0u);
  EXPECT_TRUE(second.token == realTok);
  dmNamespEventMsg nm;
  memcpy(&nm, buf.data() + 64 + 56, sizeof(nm));
  EXPECT_EQ(nm.handle1.offset, 40u);
  EXPECT_EQ(nm.handle1.length, 16u);
  EXPECT_EQ(nm.handle2.offset, 0u);  // the invalid handle
  EXPECT_EQ(nm.handle2.length, 0u);
  EXPECT_EQ(nm.name1.offset, 56u);
  EXPECT_EQ(nm.name1.length, 4u);
  EXPECT_EQ(nm.name2.offset, 60u);  // running offset even when empty
  EXPECT_EQ(nm.name2.length, 0u);
  EXPECT_STREQ(reinterpret_cast<const char *>(buf.data() + 64 + 56 + 56), "abc");
}

TEST(DmEventElement, TokensOfEventsThatWaitForNoAnswer)
{
  dmEventElement post, create, asyncUser;
  queued(post, namespEvent(DM_EVENT_POSTCREATE, 2, 0), "a", 2);
  queued(create, namespEvent(DM_EVENT_CREATE, 2, 0), "a", 2);
  dmUserEventImage u{};
  u.base.type = DM_EVENT_USER;
  u.base.token = dmTokenOf(1, 0x501);  // odd: asynchronous
  queued(asyncUser, u);
  EXPECT_TRUE(post.token() == dmInvalidToken);
  EXPECT_TRUE(create.token() == realTok);
  EXPECT_TRUE(asyncUser.token() == dmInvalidToken);
}

TEST(DmEventElement, DataEventWithoutAHandleAndTheGlobalHandle)
{
  dmEventElement none, global;
  queued(none, readEvent(dmInvalidFileHandle));
  uint32_t gap = 0;
  EXPECT_EQ(none.getLenForGetEvents(&gap), 80u);
  std::vector<uint8_t> buf;
  lay({&none}, buf);
  dmDataEventMsg part;
  memcpy(&part, buf.data() + 56, sizeof(part));
  EXPECT_EQ(part.handle.offset, 0u);
  EXPECT_EQ(part.handle.length, 0u);

  queued(global, readEvent(dmGlobalFileHandle));
  lay({&global}, buf);
  memcpy(&part, buf.data() + 56, sizeof(part));
  EXPECT_EQ(part.handle.offset, 24u);
  EXPECT_EQ(part.handle.length, 0u);
}

TEST(DmEventElement, RefusesBadImagesAndData)
{
  dmEventElement e;
  dmDataEventImage d = readEvent(dmTestFileHandle(7));
  uint8_t big[sizeof(d) + 1] = {};
  memcpy(big, &d, sizeof(d));
  EXPECT_EQ(e.importData(&d, sizeof(d) - 1, false), E_INVAL);  // short
  EXPECT_EQ(e.importData(big, sizeof(big), false), E_INVAL);   // oversized
  EXPECT_EQ(e.importData(&d, 3, false), E_INVAL);
  EXPECT_EQ(e.importData(nullptr, sizeof(d), false), E_INVAL);
  for (uint32_t type : {0u, 24u, 0xFFFFFFFFu})
  {
    dmUserEventImage u{};
    u.base.type = type;
    EXPECT_EQ(e.importData(&u, sizeof(u), false), E_INVAL) << type;
  }
  dmNamespEventImage n = namespEvent(DM_EVENT_CREATE, 0xFFFFFFF0, 0x20);  // sum wraps
  EXPECT_EQ(e.importData(&n, sizeof(n), false), E_INVAL);
  n = namespEvent(DM_EVENT_CREATE, DM_EVENT_MAX_VARDATA, 1);
  EXPECT_EQ(e.importData(&n, sizeof(n), false), E_INVAL);

  dmEventElement transport, copy;
  n = namespEvent(DM_EVENT_CREATE, 4, 0);
  ASSERT_EQ(transport.importData(&n, sizeof(n), false), E_OK);
  EXPECT_EQ(copy.copyData(transport, nullptr, 4), E_INVAL);
  EXPECT_EQ(copy.copyData(transport, reinterpret_cast<const uint8_t *>("abc"), 3), E_INVAL);
  dmMountEventImage m{};
  m.base.type = DM_EVENT_MOUNT;
  ASSERT_EQ(transport.importData(&m, sizeof(m), false), E_OK);
  EXPECT_EQ(copy.copyData(transport, nullptr, 0), E_INVAL);  // a mount names something
}

TEST(DmEventElement, ImportsAPeerOfTheOtherByteOrder)
{
  dmDataEventImage d = readEvent(dmTestFileHandle(7));
  dmDataEventImage swapped = d;
  dmConvert(swapped);
  dmEventElement e;
  ASSERT_EQ(e.importData(&swapped, sizeof(swapped), true), E_OK);
  dmDataEventImage back;
  ASSERT_EQ(e.exportData(&back, sizeof(back)), sizeof(back));
  EXPECT_EQ(memcmp(&back, &d, sizeof(d)), 0);
  EXPECT_EQ(e.exportData(&back, sizeof(back) - 1), 0u);
}

// The dump of a queued event of each kind: the base's lines, then the
// kind's fields; names up to their lengths, data as host-order words.
TEST(DmEventElement, TheDumpShowsEachKindsFields)
{
  const std::string base = "          Event token:    0x0A000001-00000000-00000100-6955B900\n"
                           "          Event sequence: 0x0A000001-00000000-00000100-6955B900\n";
  const std::string noToken = "          Event token:    0x00000000-00000000-00000001-00000000\n"
                              "          Event sequence: 0x0A000001-00000000-00000100-6955B900\n";
  dmEventElement read, create, destroy, cancel;
  queued(read, readEvent(dmTestFileHandle(7)));
  dmNamespEventImage n = namespEvent(DM_EVENT_CREATE, 3, 2);
  n.handle2 = dmTestFileHandle(9);
  n.mode = 0x81A4;
  n.retcode = -2;
  queued(create, n, "f1\0d\0", 5);
  dmDestroyEventImage d{};
  d.base.type = DM_EVENT_DESTROY;
  d.base.sequence = realTok;
  d.handle = dmTestFileHandle(5);
  memcpy(d.attrName.name, "ab\001defgh", 8);
  d.attrCopyLen = 6;
  queued(destroy, d, "ABCDEF", 6);
  dmCancelEventImage c{};
  c.base.type = DM_EVENT_CANCEL;
  c.base.sequence = realTok;
  c.ceToken = realTok;
  c.ceSequence = dmInvalidToken;
  queued(cancel, c);
  const struct
  {
    const dmEventElement *e;
    std::string lines;
  } cases[] = {
    {&read, "          Event type: READ\n" + base + "          Event node (SDR node_number): 3\n"
              "           de_handle: sgId 0100A8C0:5F000000 inode 7 gen 0x1234\n"
              "           de_offset: 0x1000, de_length: 512\n"},
    {&create, "          Event type: CREATE\n" + base.substr(0, base.find("          Event sequence")) +
                "          Event sequence: 0x00000000-00000000-00000000-00000000\n"
                "          Event node (SDR node_number): 0\n"
                "          ne_handle1: sgId 0100A8C0:5F000000 inode 2 gen 0x1234\n"
                "          ne_handle2: sgId 0100A8C0:5F000000 inode 9 gen 0x1234\n"
                "          ne_mode: 0x000081A4   ne_retcode: -2\n"
                "          name1: \"f1\"\n          name2: \"d\"\n"},
    {&destroy, "          Event type: DESTROY\n" + noToken + "          Event node (SDR node_number): 0\n"
                 "           ds_handle: sgId 0100A8C0:5F000000 inode 5 gen 0x1234\n"
                 "           ds_attrname: \"ab defgh\"\n"
                 "           ds_attrcopy_len: 6\n"
                 "           ds_attrcopy (bytes 00-03) 44434241\n"
                 "                       (bytes 04-07) 00004645\n"},
    {&cancel, "          Event type: CANCEL\n" + noToken + "          Event node (SDR node_number): 0\n"
                "           ce_token:    0x0A000001-00000000-00000100-6955B900\n"
                "           ce_sequence: 0x00000000-00000000-00000001-00000000\n"},
  };
  for (const auto &tc : cases)
  {
    testing::internal::CaptureStdout();
    tc.e->dump();
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), tc.lines);
  }
}

}  // namespace
