// The byte images of the DMAPI records that a peer daemon or a user
// program sends us, or that a user program reads: filled through their
// fields, they must give exactly these bytes (little-endian host).
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "qx/dmapi/shared/dmRecords.h"
#include "qx/dmapi/tests/dmTestSupport.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the golden images are little-endian");

namespace {

// Spaces in the expected text only group the bytes.
std::string packed(const char *text)
{
  std::string s;
  for (const char *c = text; *c; c++)
    if (*c != ' ')
      s += *c;
  return s;
}

template <class R>
void expectImage(const R &r, const char *want)
{
  std::string w = packed(want);
  ASSERT_EQ(w.size(), 2 * sizeof(R)) << "expected image of the wrong length";
  EXPECT_EQ(dmTestHex(&r, sizeof(R)), w);
}

const dmToken tok = {{0x0A0B0C0D, 0, 0x01020304, 0x05060708}};
#define TOK "0d0c0b0a 00000000 04030201 08070605"

#define HANDLE7 "c0a80001 0000005f 07000000 00000000 00001234 00000000"

TEST(DmRecords, Word64KeepsTheLowWordFirst)
{
  dmWord64 w;
  w.set(0x1122334455667788ULL);
  expectImage(w, "88776655 44332211");
  EXPECT_EQ(w.get(), 0x1122334455667788ULL);
}

TEST(DmRecords, PeerRecords)
{
  EventMsgDescriptor d{};
  d.sid.set(0x1122334455667788ULL);
  d.eventType = DM_EVENT_CREATE;
  d.repost = 1;
  expectImage(d, "88776655 44332211 07000000 01000000");

  RespondEventStruct r{};
  r.token = tok;
  r.response = 2;
  r.reterror = -5;
  r.status = 1;
  expectImage(r, TOK "02000000 fbffffff 01000000 00000000");

  dmSidTokVer stv{};
  stv.sid.set(0x0000000200000001ULL);
  stv.token = tok;
  stv.version = 9;
  expectImage(stv, "01000000 02000000" TOK "09000000 00000000");

  dmUpdateARStruct u{};
  u.sid.set(5);
  u.token = tok;
  u.handleAndAR.handle = dmTestFileHandle(7);
  u.handleAndAR.right = 2;
  u.version = 3;
  expectImage(u, "05000000 00000000" TOK HANDLE7 "02000000 00000000 03000000 00000000");

  dmSessionLocator loc{};
  loc.sid.set(0x1122334455667788ULL);
  loc.node = 0x0A000001;
  expectImage(loc, "88776655 44332211 0100000a 00000000");

  dmSessionLocatorAndInfo li{};
  li.sid.set(5);
  li.node = 0x0A000001;
  memcpy(li.info, "hsm-one-", 8);
  li.cleanupTicks = 11;
  expectImage(li, "05000000 00000000 0100000a 68736d2d 6f6e652d 00000000 0b000000"
                  "00000000 00000000 00000000");

  dmList l{};
  l.sid.set(5);
  l.regForMount = 1;
  memcpy(l.info, "hsm-one-", 8);
  l.cleanupCounter = 11;
  l.state = dmSessRecover;
  expectImage(l, "05000000 00000000 01000000 68736d2d 6f6e652d 00000000 0b000000 05000000"
                 "00000000 00000000 00000000 00000000");

  dmRecoverySessInfo rs{};
  rs.sid.set(5);
  strcpy(rs.info, "hsm");
  rs.regForMount = 1;
  rs.cleanupTicks = -1;
  rs.state = dmSessValid;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&rs);
  EXPECT_EQ(dmTestHex(b, 12), packed("05000000 00000000 68736d00"));
  EXPECT_EQ(dmTestHex(b + 264, 16), packed("00000000 01000000 ffffffff 00000000"));
}

TEST(DmRecords, EventExportImages)
{
  dmDataEventImage d{};
  d.base.type = DM_EVENT_READ;
  d.base.token = tok;
  d.base.sequence = tok;
  d.base.nodeid = 3;
  d.handle = dmTestFileHandle(7);
  d.offset.set(0x1000);
  d.length.set(0x200);
  expectImage(d, "11000000" TOK TOK "03000000" HANDLE7 "00100000 00000000 00020000 00000000");

  dmUserEventImage us{};
  us.base.type = DM_EVENT_USER;
  us.base.token = dmInvalidToken;
  us.base.nodeid = 1;
  us.msgLen = 5;
  expectImage(us, "17000000 00000000 00000000 01000000 00000000"
                  "00000000 00000000 00000000 00000000 01000000 05000000");

  dmCancelEventImage c{};
  c.base.type = DM_EVENT_CANCEL;
  c.ceToken = tok;
  c.ceSequence = tok;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&c);
  EXPECT_EQ(dmTestHex(b + 40, 32), packed(TOK TOK));

  dmDestroyEventImage ds{};
  ds.base.type = DM_EVENT_DESTROY;
  ds.handle = dmTestFileHandle(7);
  memcpy(ds.attrName.name, "ATTRNAME", 8);
  ds.attrCopyLen = 4;
  b = reinterpret_cast<const uint8_t *>(&ds);
  EXPECT_EQ(dmTestHex(b + 40, 36), packed(HANDLE7 "41545452 4e414d45 04000000"));
}

TEST(DmRecords, UserBuffers)
{
  dmRegion r{};
  r.offset = 0x100;
  r.size = 0;
  r.flags = 3;
  expectImage(r, "00010000 00000000 00000000 00000000 03000000 00000000");

  dmFileattr64 fa{};
  fa.mode = 0100644;
  fa.uid = 1000;
  fa.gid = 100;
  fa.atime.set(1);
  fa.mtime.set(2);
  fa.ctime.set(3);
  fa.dtime.set(4);
  fa.size.set(0x100000000ULL);
  expectImage(fa, "a4810000 e8030000 64000000 00000000 01000000 00000000 02000000 00000000"
                  "03000000 00000000 04000000 00000000 00000000 01000000");

  dmEventMsg m{};
  m.link = 96;
  m.type = DM_EVENT_READ;
  m.token = tok;
  m.sequence = tok;
  m.nodeid = 3;
  m.data = {56, 24};
  expectImage(m, "60000000 00000000 11000000" TOK TOK "03000000 38000000 18000000");

  dmExtent e{};
  e.type = 1;
  e.offset = -1;
  e.length = 0x10;
  expectImage(e, "01000000 00000000 ffffffff ffffffff 10000000 00000000");
}

TEST(DmRecords, EventBoxElementsSitBehindTheClassSlot)
{
  // The module fills a box's element through the same image a peer sends;
  // the element's type lands at 136, its tail at 176.
  // Boxes live in the segment, made by the mailbox code; here raw bytes.
  alignas(MBdmUserEventbox) uint8_t b[sizeof(MBdmUserEventbox)];
  memset(b, 0xEE, sizeof(b));
  MBdmUserEventbox *boxP = reinterpret_cast<MBdmUserEventbox *>(b);
  boxP->element.base.type = DM_EVENT_USER;
  boxP->element.msgLen = 5;
  boxP->msgP = 0x1000;
  EXPECT_EQ(dmTestHex(b + 132, 8), packed("eeeeeeee 17000000"));
  EXPECT_EQ(dmTestHex(b + 176, 8), packed("05000000 00100000"));
}

}  // namespace
