// The metadata-file message records: golden bytes of every record as a
// sender of this node's byte order and of the other one lays it out, the
// conversion back, lengths and counts that do not fit the data, the
// cluster remapping of node addresses and the flags word of old senders.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/tests/otherOrder.h"
#include "qx/fs/metadata/LLMsgRecords.h"

namespace {

// Common pieces, little-endian: the prefix (file system id, snapshot 1,
// padding, inode number 0x1122334455667788) and one address update of
// slot 3 (the replicated address is any 28 bytes: it is never converted).
const char *kPrefix = "0A0B0C0D01020304 01000000 EEEEEEEE 8877665544332211";
const std::vector<int> kPrefixW = {-8, 4, -4, 8};
const char *kEntry = "03000000 01020000 A1A2A3A4 A5A6A7A8 A9AAABAC ADAEAFB0 B1B2B3B4 B5B6B7B8";
const std::vector<int> kEntryW = {4, -28};

std::vector<int> join(std::initializer_list<std::vector<int>> parts)
{
  std::vector<int> v;
  for (const auto &p : parts)
    v.insert(v.end(), p.begin(), p.end());
  return v;
}

void expectPrefix(char *p, size_t len)
{
  rpc_llMsgMetadataUpdate m(p, len);
  EXPECT_EQ(m.uid().word[0], 0x0D0C0B0Au);
  EXPECT_EQ(m.snapId(), 1);
  EXPECT_EQ(m.inodeNum(), 0x1122334455667788ull);
}

void expectEntry(const LLAddrUpdate &u)
{
  EXPECT_EQ(u.index, 3);
  EXPECT_EQ(memcmp(&u.addr, bytes(kEntry).data() + 4, sizeof u.addr), 0);
}

template <class View>
Errno convert(char *p, size_t len, const NodeChar *ncP)
{
  View v(p, len);
  return v.cnvmsg(ncP);
}

struct Case
{
  const char *name;
  std::string le;           // as a little-endian sender lays it out
  std::vector<int> widths;  // its fields
  bool hasPrefix;           // the prefix view converts the first 24 bytes
  std::function<Errno(char *, size_t, const NodeChar *)> cnv;
  std::function<void(char *, size_t)> check;
  std::vector<size_t> badLengths;  // refused with 22
};

std::vector<Case> cases()
{
  std::vector<Case> c;
  c.push_back({"type 0 address update",
               bytes(kPrefix) + bytes("0200000001000000 02000000 01000000 0400000003000000 01000000") + bytes(kEntry),
               join({kPrefixW, {8, 4, 4, 8, 4}, kEntryW}), true, convert<rpc_llMsgIndBlockUpdate>,
               [](char *p, size_t len) {
                 rpc_llMsgIndBlockUpdate m(p, len);
                 EXPECT_EQ(m.nFullBlocks(), 0x100000002ll);
                 EXPECT_EQ(m.indirectionLevel(), 2);
                 EXPECT_EQ(m.indLevel(), 1);
                 EXPECT_EQ(m.indIndex(), 0x300000004ll);
                 EXPECT_EQ(m.nUpdates(), 1);
                 expectEntry(m.update(0));
               },
               {51, 52, 83, 85, 116}});
  c.push_back({"type 1 inode stat update", bytes(kPrefix) + bytes("0A000000 0200 0201"),
               join({kPrefixW, {4, 2, 2}}), true, convert<rpc_llMsgInodeStatUpdate>,
               [](char *p, size_t len) {
                 rpc_llMsgInodeStatUpdate m(p, len);
                 EXPECT_EQ(m.statFlags(), LLStatIllReplicated | LLStatIllPlaced);
                 EXPECT_EQ(m.currentMetadataReplicas(), 2);
                 EXPECT_EQ(m.currentDataReplicas(), 0x102);
               },
               {24, 31, 33}});
  c.push_back({"type 2 failure update",
               bytes(kPrefix) + bytes("0600000005000000 01000000 08000000 C0C1C2C3C4C5C6C7") + bytes(kEntry) +
                   bytes("02000000"),
               join({kPrefixW, {8, 4, 4, -8}, kEntryW, {4}}), true, convert<rpc_llMsgFailureUpdate>,
               [](char *p, size_t len) {
                 rpc_llMsgFailureUpdate m(p, len);
                 ASSERT_EQ(m.cnvmsg(nullptr), E_OK);  // read again as this node's: the flags word is there
                 EXPECT_EQ(m.indIndex(), 0x500000006ll);
                 EXPECT_EQ(m.nUpdates(), 1);
                 EXPECT_EQ(m.inodeSize(), 8);
                 EXPECT_EQ(memcmp(m.inodeImage(), bytes("C0C1C2C3C4C5C6C7").data(), 8), 0);
                 expectEntry(m.update(0));
                 EXPECT_EQ(m.imFlags(), LLIMKeepRangeLock);
               },
               {39, 40, 83, 87, 88}});
  c.push_back({"type 3 set lock",
               bytes("0A0B0C0D01020304 8877665544332211 01000000 01000000 01000000 02000000 00000000 01000000"
                     " 07000000 00010000"),
               {-8, 8, 4, 4, 4, 4, 4, 4, 4, 4}, false, convert<rpc_llMsgLockRangeOrSet>,
               [](char *p, size_t len) {
                 rpc_llMsgLockRangeOrSet m(p, len);
                 EXPECT_EQ(m.uid().word[1], 0x04030201u);
                 EXPECT_EQ(m.iNum(), 0x1122334455667788ull);
                 EXPECT_EQ(m.snapId(), 1);
                 EXPECT_EQ(m.lockNode().value(), 1u);
                 EXPECT_EQ(m.operation(), llUnlockOp);
                 EXPECT_EQ(m.setSize(), 2);
                 EXPECT_FALSE(m.migrate());
                 EXPECT_TRUE(m.outOfBandUpdates());
                 EXPECT_FALSE(m.isRange());
                 EXPECT_EQ(m.record(0), 7u);
                 EXPECT_EQ(m.record(1), 256u);
               },
               {39, 40, 44, 47, 52}});
  c.push_back({"type 3 range lock with migration",
               bytes("0A0B0C0D01020304 8877665544332211 00000000 01000000 00000000 FFFFFFFF 01000000 00000000"
                     " 64000000 FA000000"),
               {-8, 8, 4, 4, 4, 4, 4, 4, 4, 4}, false, convert<rpc_llMsgLockRangeOrSet>,
               [](char *p, size_t len) {
                 rpc_llMsgLockRangeOrSet m(p, len);
                 EXPECT_EQ(m.operation(), llLockOp);
                 EXPECT_TRUE(m.isRange());
                 EXPECT_TRUE(m.migrate());
                 EXPECT_EQ(m.nRecords(), 2);
                 EXPECT_EQ(m.record(0), 100u);
                 EXPECT_EQ(m.record(1), 250u);
               },
               {40, 44, 52}});
  c.push_back({"type 4 lock-state query", bytes("0A0B0C0D01020304 8877665544332211 01000000"), {-8, 8, 4}, false,
               convert<rpc_llMsgQueryLlLock>,
               [](char *p, size_t len) {
                 rpc_llMsgQueryLlLock m(p, len);
                 EXPECT_EQ(m.inodeNum(), 0x1122334455667788ull);
                 EXPECT_EQ(m.snapId(), 1);
               },
               {0, 19, 21}});
  c.push_back({"type 4 reply", bytes("FFFFFFFF 02000000 02000000 00000000 00000000 05000000 09000000"),
               {4, 4, 4, 4, 4, 4, 4}, false, convert<rpc_llReplyQueryLlLock>,
               [](char *p, size_t len) {
                 rpc_llReplyQueryLlLock m(p, len);
                 EXPECT_EQ(m.lockRangeNode().value(), 0xFFFFFFFFu);
                 EXPECT_EQ(m.lockSetNode().value(), 2u);
                 EXPECT_EQ(m.lockSetSize(), 2);
                 EXPECT_EQ(m.lockFrom(), 0u);
                 EXPECT_EQ(m.lockTo(), 0u);
                 EXPECT_EQ(m.record(0), 5u);
                 EXPECT_EQ(m.record(1), 9u);
               },
               {19, 20, 24, 27, 32}});
  c.push_back({"type 5 copy of an inode block", bytes(kPrefix) + bytes("6400000007000000 03000000"),
               join({kPrefixW, {8, 4}}), true, convert<rpc_llMsgCopyInodeBlock>,
               [](char *p, size_t len) {
                 rpc_llMsgCopyInodeBlock m(p, len);
                 EXPECT_EQ(m.inodeNum(), 0x700000064ull);
                 EXPECT_EQ(m.filesetId(), 3);
               },
               {24, 32, 35, 37}});
  c.push_back({"type 6 check of an inode address", bytes(kPrefix) + bytes("6400000007000000 00000000"),
               join({kPrefixW, {8, -4}}), true, convert<rpc_llMsgCheckInodeAddr>,
               [](char *p, size_t len) {
                 rpc_llMsgCheckInodeAddr m(p, len);
                 EXPECT_EQ(m.inodeNum(), 0x700000064ull);
               },
               {24, 31, 33, 35, 37}});
  return c;
}

// Runs the record's converters as a handler does.
Errno convertAll(const Case &c, std::string *recP, const NodeChar *ncP)
{
  if (c.hasPrefix)
  {
    rpc_llMsgMetadataUpdate pre(recP->data(), recP->size());
    Errno err = pre.cnvmsg(ncP);
    if (err != E_OK)
      return err;
  }
  return c.cnv(recP->data(), recP->size(), ncP);
}

TEST(LLMsgRecords, GoldenBytesInEitherByteOrderReadTheSame)
{
  for (const Case &c : cases())
  {
    SCOPED_TRACE(c.name);
    const std::string be = otherOrder(c.le, c.widths);
    const std::string &mine = HostIsBigEndian ? be : c.le;
    const std::string &theirs = HostIsBigEndian ? c.le : be;
    // A sender of this node's order: nothing changes.
    std::string rec = mine;
    NodeChar same = peer(0, 0);
    ASSERT_EQ(convertAll(c, &rec, &same), E_OK);
    EXPECT_EQ(rec, mine);
    c.check(rec.data(), rec.size());
    if (c.hasPrefix)
      expectPrefix(rec.data(), rec.size());
    // A sender of the other order: converted in place into this node's
    // bytes, replicated addresses, ids and the inode image untouched.
    rec = theirs;
    NodeChar other = peer(1, 0);
    ASSERT_EQ(convertAll(c, &rec, &other), E_OK);
    EXPECT_EQ(rec, mine);
    c.check(rec.data(), rec.size());
  }
}

TEST(LLMsgRecords, LengthsThatDoNotFitTheRecordAreRefused)
{
  for (const Case &c : cases())
  {
    SCOPED_TRACE(c.name);
    for (size_t len : c.badLengths)
    {
      SCOPED_TRACE(len);
      std::string rec = c.le + std::string(64, '\0');
      rec.resize(len);
      NodeChar same = peer(0);
      EXPECT_EQ(c.cnv(rec.data(), rec.size(), &same), E_INVAL);
      rec = otherOrder(c.le, c.widths) + std::string(64, '\0');
      rec.resize(len);
      NodeChar other = peer(1);
      EXPECT_EQ(c.cnv(rec.data(), rec.size(), &other), E_INVAL);
    }
    EXPECT_EQ(c.cnv(nullptr, 0, nullptr), E_INVAL);
  }
}

// Counts beyond the data, negative counts and sizes, a count whose
// entries would wrap the length: refused before any entry is read.
TEST(LLMsgRecords, CountsBeyondTheDataAreRefused)
{
  struct
  {
    const char *name;
    std::string rec;
    std::function<Errno(char *, size_t, const NodeChar *)> cnv;
  } bad[] = {
      {"type 0 nUpdates 2 with one entry",
       bytes(kPrefix) + bytes("0200000001000000 02000000 01000000 0400000003000000 02000000") + bytes(kEntry),
       convert<rpc_llMsgIndBlockUpdate>},
      {"type 0 nUpdates -1", bytes(kPrefix) + bytes("0200000001000000 02000000 01000000 0400000003000000 FFFFFFFF"),
       convert<rpc_llMsgIndBlockUpdate>},
      {"type 0 nUpdates 0x7FFFFFFF",
       bytes(kPrefix) + bytes("0200000001000000 02000000 01000000 0400000003000000 FFFFFF7F") + bytes(kEntry),
       convert<rpc_llMsgIndBlockUpdate>},
      {"type 2 inodeSize beyond the data",
       bytes(kPrefix) + bytes("0600000005000000 00000000 00010000 02000000"), convert<rpc_llMsgFailureUpdate>},
      {"type 2 inodeSize -8", bytes(kPrefix) + bytes("0600000005000000 00000000 F8FFFFFF 02000000"),
       convert<rpc_llMsgFailureUpdate>},
      {"type 2 nUpdates without entries",
       bytes(kPrefix) + bytes("0600000005000000 01000000 08000000 C0C1C2C3C4C5C6C7 02000000"),
       convert<rpc_llMsgFailureUpdate>},
      {"type 3 setSize 3 with two records",
       bytes("0A0B0C0D01020304 8877665544332211 01000000 01000000 00000000 03000000 00000000 00000000"
             " 07000000 00010000"),
       convert<rpc_llMsgLockRangeOrSet>},
      {"type 3 setSize 0x40000002 (wraps 4 x setSize)",
       bytes("0A0B0C0D01020304 8877665544332211 01000000 01000000 00000000 02000040 00000000 00000000"
             " 07000000 00010000"),
       convert<rpc_llMsgLockRangeOrSet>},
      {"type 4 reply with a set beyond the data", bytes("FFFFFFFF 02000000 03000000 00000000 00000000 05000000"),
       convert<rpc_llReplyQueryLlLock>},
      {"type 4 reply with a negative set size", bytes("FFFFFFFF 02000000 FFFFFFFF 00000000 00000000"),
       convert<rpc_llReplyQueryLlLock>},
  };
  for (auto &b : bad)
  {
    SCOPED_TRACE(b.name);
    std::string rec = b.rec;
    NodeChar same = peer(0);
    EXPECT_EQ(b.cnv(rec.data(), rec.size(), &same), E_INVAL);
  }
}

// A lock holder written as cluster 0 by a peer this node knows as cluster
// 2 is cluster 2's; -1 stays -1; a peer of no known index changes nothing.
TEST(LLMsgRecords, NodeAddressesTakeTheSendersClusterIndex)
{
  auto lockMsg = [](const char *node) {
    return bytes("0A0B0C0D01020304 8877665544332211 00000000") + bytes(node) +
           bytes("00000000 FFFFFFFF 00000000 00000000 64000000 FA000000");
  };
  const struct
  {
    const char *sent;
    int clusterIdx;
    uint32_t want;
  } rows[] = {
      {"05000000", 2, 0x02000005u},
      {"05000003", 2, 0x02000005u},
      {"FFFFFFFF", 2, 0xFFFFFFFFu},
      {"00FF80FF", 2, 0xFF80FF00u},  // reserved
      {"05000000", -1, 5u},
  };
  for (const auto &r : rows)
  {
    SCOPED_TRACE(r.sent);
    std::string rec = lockMsg(r.sent);
    NodeChar nc = peer(0, r.clusterIdx);
    rpc_llMsgLockRangeOrSet m(rec.data(), rec.size());
    ASSERT_EQ(m.cnvmsg(&nc), E_OK);
    EXPECT_EQ(m.lockNode().value(), r.want);
  }
  std::string reply = bytes("05000000 FFFFFFFF 00000000 00000000 00000000");
  NodeChar nc = peer(0, 2);
  rpc_llReplyQueryLlLock m(reply.data(), reply.size());
  ASSERT_EQ(m.cnvmsg(&nc), E_OK);
  EXPECT_EQ(m.lockRangeNode().value(), 0x02000005u);
  EXPECT_EQ(m.lockSetNode().value(), 0xFFFFFFFFu);
}

// A failure update of a daemon below version 900 has no flags word: read
// without it, the flags are 0; from version 900 on the word is required.
TEST(LLMsgRecords, FailureUpdateOfAnOldSenderHasNoFlags)
{
  std::string old = bytes(kPrefix) + bytes("0600000005000000 01000000 08000000 C0C1C2C3C4C5C6C7") + bytes(kEntry);
  for (int swapped : {0, 1})
  {
    SCOPED_TRACE(swapped);
    std::string rec = old;
    if (swapped != 0)
      rec = otherOrder(old, join({kPrefixW, {8, 4, 4, -8}, kEntryW}));
    NodeChar nc = peer(swapped, 0, 899);
    rpc_llMsgMetadataUpdate pre(rec.data(), rec.size());
    ASSERT_EQ(pre.cnvmsg(&nc), E_OK);
    rpc_llMsgFailureUpdate m(rec.data(), rec.size());
    ASSERT_EQ(m.cnvmsg(&nc), E_OK);
    EXPECT_EQ(m.nUpdates(), 1);
    expectEntry(m.update(0));
    EXPECT_EQ(m.imFlags(), 0);
    std::string now = old;
    NodeChar current = peer(0, 0, 900);
    rpc_llMsgFailureUpdate n(now.data(), now.size());
    EXPECT_EQ(n.cnvmsg(&current), E_INVAL);
  }
}

// The reply a manager builds for a set of n records is 20 + 4n bytes.
TEST(LLMsgRecords, LockStateReplyIsBuiltAsItIsRead)
{
  const uint32_t set[] = {5, 9};
  std::string buf(rpc_llReplyQueryLlLock::length(2), '\0');
  ASSERT_EQ(buf.size(), 28u);
  rpc_llReplyQueryLlLock::build(buf.data(), NodeAddr(-1), NodeAddr(2), 2, 0, 0, set);
  std::string le = bytes("FFFFFFFF 02000000 02000000 00000000 00000000 05000000 09000000");
  EXPECT_EQ(buf, HostIsBigEndian ? otherOrder(le, {4, 4, 4, 4, 4, 4, 4}) : le);
  std::string none(rpc_llReplyQueryLlLock::length(0), '\0');
  rpc_llReplyQueryLlLock::build(none.data(), NodeAddr(-1), NodeAddr(-1), 0, 0, 0, nullptr);
  EXPECT_EQ(none.size(), 20u);
}

}  // namespace
