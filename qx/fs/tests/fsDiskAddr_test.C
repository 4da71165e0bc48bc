// Disk addresses: the on-disk and exported byte images, the conversions
// between the widths, replicated addresses read from and written into
// pointer slots, and the checks that end the daemon on misuse.
#include "qx/disk/fsDiskAddr.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/fs/format/Inode.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/tests/assertText.h"

namespace {

typedef std::vector<uint8_t> Bytes;

template <typename T>
Bytes bytesOf(const T &v)
{
  const auto *p = reinterpret_cast<const uint8_t *>(&v);
  return Bytes(p, p + sizeof v);
}

Bytes hex(const char *text)
{
  Bytes b;
  for (const char *p = text; *p != '\0';)
  {
    if (*p == ' ')
    {
      p++;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return b;
}

// An address from its bytes in hexadecimal.
template <typename T>
T fromHex(const char *text)
{
  Bytes b = hex(text);
  EXPECT_EQ(b.size(), sizeof(T));
  T a;
  memcpy(static_cast<void *>(&a), b.data(), sizeof(T));
  return a;
}

DiskAddr96 at(int disk, uint64_t sector, uint32_t flags = 0)
{
  return DiskAddr96(flags | static_cast<uint32_t>(disk), sector);
}

RepDiskAddr rep(std::initializer_list<DiskAddr96> replicas)
{
  RepDiskAddr r;
  for (const DiskAddr96 &a : replicas)
    r.append(a);
  return r;
}

TEST(DiskAddrTest, MarkersAndOrdinaryAddressesConvertBetweenTheWidths)
{
  struct Case
  {
    const char *six;
    const char *twelve;
    bool roundTrip;
  } cases[] = {
    {"FFFF FFFFFFFF", "FFFFFFFF FFFFFFFF FFFFFFFF", true},  // invalid
    {"FFFF BAD1BAD1", "FFFFFFFF BAD0BAD1 BAD2BAD3", true},  // broken
    {"FFFF FFFED1D0", "FFFFFFFF FFFED1D0 FFFED1D0", true},  // ditto
    {"0003 00001234", "00000003 00000000 00001234", true},
    {"8FFF FFFFFFFE", "80000FFF 00000000 FFFFFFFE", true},  // preallocated, disk 4095
    // An all-ones disk word with any other sector is disk 4095, all flags.
    {"FFFF 12345678", "F0000FFF 00000000 12345678", false},
  };
  for (const Case &c : cases)
  {
    DiskAddr96 wide;
    wide = fromHex<DiskAddr48>(c.six);
    EXPECT_EQ(bytesOf(wide), hex(c.twelve)) << c.six;
    if (!c.roundTrip)
      continue;
    DiskAddr48 narrow;
    narrow = wide;
    EXPECT_EQ(bytesOf(narrow), hex(c.six)) << c.six;
  }
  EXPECT_EQ(bytesOf(*DiskAddr96::brokenDiskAddrP), hex("FFFFFFFF BAD0BAD1 BAD2BAD3"));
  EXPECT_EQ(bytesOf(*DiskAddr48::dittoDiskAddrP), hex("FFFF FFFED1D0"));

  DiskAddr96 odd;
  odd = fromHex<DiskAddr48>("FFFF 12345678");
  EXPECT_EQ(odd.getDiskNum(), 4095);
  EXPECT_EQ(odd.getFlags(), 0xF0000000u);
  EXPECT_EQ(odd.getSector(), 0x12345678u);
  // Disk-number bits 24 to 27 are not looked at when narrowing.
  DiskAddr48 n;
  n = at(0x01000005, 7);
  EXPECT_EQ(bytesOf(n), hex("0005 00000007"));
}

TEST(DiskAddrTest, AddressesThatDoNotFitSixBytesStopTheDaemon)
{
  DiskAddr48 n;
  EXPECT_DEATH(n = at(4096, 1), quoted("(rhs.diskNum & 0x00F0FF00) == 0"));
  EXPECT_DEATH(n = at(0x00800001, 1), quoted("(rhs.diskNum & 0x00F0FF00) == 0"));
  EXPECT_DEATH(n = at(1, 1ull << 32), quoted("rhs.sectorHigh == 0"));
  EXPECT_DEATH(n = fromHex<DiskAddr96>("FFFFFFFF 00000000 00000001"),
               quoted("!\"invalid disk address\""));
}

TEST(DiskAddrTest, PrintedForms)
{
  char buf[80];
  at(3, 0x100000000ull).toString(buf, sizeof buf);
  EXPECT_STREQ(buf, "3:4294967296");
  DiskAddr96::brokenDiskAddrP->toString(buf, sizeof buf);
  EXPECT_STREQ(buf, "-1:-4985279377553835309");

  struct Case
  {
    RepDiskAddr r;
    const char *text;
  } cases[] = {
    {RepDiskAddr::nullRepDA, " NULL"},
    {rep({at(2, 8, DA_FLAG_PREALLOC), at(5, 16, DA_FLAG_SAN)}), " P 2:8 S 5:16"},
    {rep({at(1, 0)}), " 1:0"},
  };
  for (const Case &c : cases)
  {
    c.r.toString(buf, sizeof buf);
    EXPECT_STREQ(buf, c.text);
  }
  RepDiskAddr r;
  r.setBroken();
  r.toString(buf, sizeof buf);
  EXPECT_STREQ(buf, " BROKEN");
  r.setDITTO();
  r.toString(buf, sizeof buf);
  EXPECT_STREQ(buf, " DITTO");
}

// The repairs' trace form: flags only on real replicas, the invalid word
// as disk -1, the subblock count last, and a buffer too short cut but
// terminated, with the length the whole text needs.
TEST(DiskAddrTest, TheRepairTraceForm)
{
  auto fs = [](const RepDiskAddr &r, int nSubblocks) {
    fsDiskAddr a;
    static_cast<RepDiskAddr &>(a) = r;
    a.nSubblocks = static_cast<uint8_t>(nSubblocks);
    return a;
  };
  fsDiskAddr broken;
  broken.setBroken();
  broken.nSubblocks = 0;
  struct Case
  {
    fsDiskAddr a;
    const char *text;
  } cases[] = {
    {broken, "Broken"},
    {fs(RepDiskAddr::nullRepDA, 4), "NULL"},
    {fs(rep({at(3, 0x100000000ull)}), 32), "3:4294967296 len 32"},
    {fs(rep({at(2, 8, DA_FLAG_PREALLOC), at(5, 16, DA_FLAG_SAN)}), 1), "P 2:8 S 5:16 len 1"},
    {fs(rep({at(1, 0, DA_FLAG_PREALLOC | DA_FLAG_SAN), at(4, 1)}), 2), "P S 1:0 -1:-1 len 2"},
  };
  // A slot left invalid among the replicas.
  cases[4].a.da[1] = *DiskAddr96::invalidDiskAddrP;
  for (const Case &c : cases)
  {
    char buf[FormatFSDiskAddrBytes];
    EXPECT_EQ(FormatFSDiskAddr(c.a, buf, sizeof buf), static_cast<int>(strlen(c.text))) << c.text;
    EXPECT_STREQ(buf, c.text);
  }
  // Two replicas at the largest numbers fit the room the formatter names.
  char buf[FormatFSDiskAddrBytes];
  const fsDiskAddr widest = fs(rep({at(0x0FFFFFFF, 0x7FFFFFFFFFFFFFFFull, DA_FLAG_PREALLOC | DA_FLAG_SAN),
                                    at(0x0FFFFFFF, 0x8000000000000000ull, DA_FLAG_PREALLOC | DA_FLAG_SAN)}),
                               255);
  EXPECT_LT(FormatFSDiskAddr(widest, buf, sizeof buf), FormatFSDiskAddrBytes);
  char shortBuf[8];
  EXPECT_EQ(FormatFSDiskAddr(cases[3].a, shortBuf, sizeof shortBuf), 18);
  EXPECT_STREQ(shortBuf, "P 2:8 S");
}

// What a dump call writes.
std::string dumpedText(const std::function<void()> &dump)
{
  FILE *f = tmpfile();
  if (f == nullptr)
    return "tmpfile failed";
  FILE *old = dprintfSetDumpFile(f);
  dump();
  dprintfSetDumpFile(old);
  std::string text;
  rewind(f);
  for (int c; (c = fgetc(f)) != EOF;)
    text += static_cast<char>(c);
  fclose(f);
  return text;
}

// The dump form: markers by name, flags only on real disks, and replicas
// that would pass column 70 continued on a line of their own under the
// prefix's end.
TEST(DiskAddrTest, DumpForms)
{
  RepDiskAddr broken;
  broken.setBroken();
  const std::string longPrefix(55, 'p');
  struct Case
  {
    RepDiskAddr r;
    std::string prefix, text;
  } cases[] = {
      {RepDiskAddr::nullRepDA, "a:", "a: NULL\n"},
      {broken, "", " BROKEN\n"},
      {rep({*DiskAddr96::dittoDiskAddrP}), "d", "d DITTO\n"},
      {rep({at(2, 8, DA_FLAG_PREALLOC), DiskAddr96(0xFFFFFFFFu, 77)}), "x", "x DiskAddrs: P 2:8 -1:77\n"},
      {rep({at(5, 16, DA_FLAG_SAN)}), std::string(40, 'p'), std::string(40, 'p').append(" DiskAddrs: S 5:16\n")},
      {rep({at(2, 8), at(5, 16)}), longPrefix, longPrefix + " DiskAddrs: 2:8\n" + std::string(55, ' ') + " 5:16\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(dumpedText([&] { c.r.dump(c.prefix.c_str()); }), c.text) << c.text;
  fsDiskAddr f;
  static_cast<RepDiskAddr &>(f) = rep({at(1, 0)});
  f.nSubblocks = 3;
  EXPECT_EQ(dumpedText([&] { f.dump("    disk addr:"); }), "    disk addr: 3 subblocks, DiskAddrs: 1:0\n");
}

// One pointer slot of two entries in either width.
class SlotTest : public ::testing::TestWithParam<int>
{
 protected:
  int width() const { return GetParam(); }
  // Slot 1 of a three-slot array, its entries from the given addresses.
  void fillSlot(DiskAddr96 a, DiskAddr96 b)
  {
    memset(array, 0xAB, sizeof array);
    view.init(array, width(), 5);
    view.setDA(2, a);
    view.setDA(3, b);
  }
  Bytes slotBytes() const
  {
    return Bytes(array + 2 * width(), array + 4 * width());
  }

  alignas(8) uint8_t array[6 * 12];
  DiskAddrContainer view;
};

TEST_P(SlotTest, GetFromArrayReadsReplicasAndMarkers)
{
  struct Case
  {
    DiskAddr96 a, b;
    const char *state;
    int n;
  } cases[] = {
    {realBrknDiskAddr96, at(3, 77), "ok", 1},
    {realInvDiskAddr96, realInvDiskAddr96, "null", 0},
    {realDittoDiskAddr96, realInvDiskAddr96, "ditto", 1},
    {realInvDiskAddr96, realBrknDiskAddr96, "broken", 0},
    {realBrknDiskAddr96, realDittoDiskAddr96, "broken", 0},
    {at(1, 5), at(4, 9), "ok", 2},
  };
  for (const Case &c : cases)
  {
    fillSlot(c.a, c.b);
    RepDiskAddr r = rep({at(9, 9)});
    r.getFromArray(&view, 1, 2);
    std::string state = r.isBroken() ? "broken"
                        : r.isDITTO() ? "ditto"
                        : r.isNULL()  ? "null"
                                      : "ok";
    EXPECT_EQ(state, c.state) << c.a.getDiskNum() << " " << c.b.getDiskNum();
    EXPECT_EQ(r.nValidDiskAddrs, c.n);
    if (std::string(c.state) == "ok")
    {
      EXPECT_EQ(r.extract(0).getDiskNum(), c.a.isMarker() ? 3 : c.a.getDiskNum());
    }
    // The raw-array form reads the same.
    RepDiskAddr raw;
    raw.getFromArray(reinterpret_cast<DiskAddr96 *>(array), 1, 2, width());
    EXPECT_EQ(raw, r);
  }
}

TEST_P(SlotTest, PutIntoArrayWritesOnlyWhatChanged)
{
  fillSlot(at(1, 1), at(2, 2));
  Bytes inv = width() == 12 ? bytesOf(realInvDiskAddr96) : bytesOf(realInvDiskAddr48);
  Bytes brk = width() == 12 ? bytesOf(realBrknDiskAddr96) : bytesOf(realBrknDiskAddr48);
  Bytes twoInvalid = inv;
  twoInvalid.insert(twoInvalid.end(), inv.begin(), inv.end());

  EXPECT_TRUE(RepDiskAddr::nullRepDA.putIntoArray(&view, 1, 2));
  EXPECT_EQ(slotBytes(), twoInvalid);
  EXPECT_FALSE(RepDiskAddr::nullRepDA.putIntoArray(&view, 1, 2));
  // Neighbouring slots stay as they were.
  EXPECT_EQ(array[2 * width() - 1], 0xAB);
  EXPECT_EQ(array[4 * width()], 0xAB);

  RepDiskAddr broken;
  broken.setBroken();
  EXPECT_TRUE(broken.putIntoArray(reinterpret_cast<DiskAddr96 *>(array), 1, 2, width()));
  Bytes want = brk;
  want.insert(want.end(), inv.begin(), inv.end());
  EXPECT_EQ(slotBytes(), want);

  RepDiskAddr one = rep({at(7, 0x42, DA_FLAG_PREALLOC)});
  EXPECT_TRUE(one.putIntoArray(&view, 1, 2));
  EXPECT_FALSE(one.putIntoArray(&view, 1, 2));
  RepDiskAddr back;
  back.getFromArray(&view, 1, 2);
  EXPECT_EQ(back, one);
}

TEST_P(SlotTest, MisuseOfSlotsStopsTheDaemon)
{
  fillSlot(at(1, 1), at(2, 2));
  RepDiskAddr two = rep({at(1, 1), at(2, 2)});
  RepDiskAddr r;
  EXPECT_DEATH(r.getFromArray(&view, 0, 3), quoted("nDiskAddrs <= 2"));
  EXPECT_DEATH(two.putIntoArray(&view, 2, 1), quoted("nValidDiskAddrs <= nDiskAddrs"));
  EXPECT_DEATH(r.getFromArray(&view, 3, 2), quoted("index >= 0 && index <= maxIndex"));
  EXPECT_DEATH(two.putIntoArray(&view, 3, 2), quoted("index >= 0 && index <= maxIndex"));
}

INSTANTIATE_TEST_SUITE_P(Widths, SlotTest, ::testing::Values(6, 12));

TEST(RepDiskAddrTest, ExportAndImport)
{
  char buf[32];
  RepDiskAddr broken;
  broken.setBroken();
  memset(buf, 0x55, sizeof buf);
  EXPECT_EQ(broken.exportDA(buf, sizeof buf, 12), 2);
  EXPECT_EQ(Bytes(buf, buf + 3), hex("FFFF 55"));
  RepDiskAddr r = rep({at(1, 1)});
  EXPECT_EQ(r.importDA(buf, 2, 12, 0), E_OK);
  EXPECT_TRUE(r.isBroken());

  // Two replicas narrowed: the count in host order, the entries big-endian.
  RepDiskAddr two = rep({at(3, 0x10), at(4, 0x20, DA_FLAG_PREALLOC)});
  memset(buf, 0x55, sizeof buf);
  EXPECT_EQ(two.exportDA(buf, 13, 6), 0);  // one byte short: nothing written
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), 0x55);
  EXPECT_EQ(two.exportDA(buf, 14, 6), 14);
  uint16_t count = 2;
  Bytes want = bytesOf(count);
  Bytes entries = hex("0003 00000010 8004 00000020");
  want.insert(want.end(), entries.begin(), entries.end());
  EXPECT_EQ(Bytes(buf, buf + 14), want);
  RepDiskAddr back;
  EXPECT_EQ(back.importDA(buf, 14, 6, 0), E_OK);
  EXPECT_EQ(back, two);
  EXPECT_EQ(two.exportDA(buf, 26, 12), 26);
  EXPECT_EQ(back.importDA(buf, 26, 12, 0), E_OK);
  EXPECT_EQ(back, two);

  // A count written in the other byte order.
  uint16_t swapped = ByteSwap16(1);
  memcpy(buf, &swapped, 2);
  EXPECT_EQ(back.importDA(buf, 14, 12, 1), E_OK);
  EXPECT_EQ(back.nValidDiskAddrs, 1);

  // Counts above 2 leave the address broken; short buffers are refused.
  uint16_t three = 3;
  memcpy(buf, &three, 2);
  back = two;
  EXPECT_EQ(back.importDA(buf, sizeof buf, 12, 0), E_VALIDATE);
  EXPECT_TRUE(back.isBroken());
  uint16_t one = 1;
  memcpy(buf, &one, 2);
  back = two;
  EXPECT_EQ(back.importDA(buf, 6, 12, 0), E_INVAL);
  EXPECT_EQ(back.importDA(buf, 1, 12, 0), E_INVAL);
  EXPECT_EQ(back, two);

  EXPECT_DEATH(two.exportDA(buf, sizeof buf, 8), quoted("diskAddrSize == 6 || diskAddrSize == 12"));
  EXPECT_DEATH(two.exportDA(nullptr, 0, 12), quoted("p != __null"));
}

TEST(RepDiskAddrTest, FsDiskAddrExportsItsSubblocks)
{
  fsDiskAddr f;
  f.append(at(2, 0x30));
  f.nSubblocks = 32;
  char buf[32];
  EXPECT_EQ(f.exportDA(buf, 15, 12), 0);
  EXPECT_EQ(f.exportDA(buf, 16, 12), 16);
  uint16_t sb;
  memcpy(&sb, buf + 14, 2);
  EXPECT_EQ(sb, 32);
  unsigned status = 0;
  int used;
  EXPECT_DEATH((void)f.importDA(nullptr, &status, nullptr, &used),
               quoted("\"importDA fsDiskAddr\" == \"not supported\""));
}

// The log reader's byte reader over a byte string.
struct LogBytes
{
  Bytes data;
  size_t pos = 0;
  bool bigEndianWriter = false;
};

[[nodiscard]] Errno readLog(void *ctx, unsigned *statusP, int n, void *dest)
{
  auto *l = static_cast<LogBytes *>(ctx);
  if (l->pos + n > l->data.size())
  {
    *statusP = 1;  // end of the log
    return E_OK;
  }
  memcpy(dest, l->data.data() + l->pos, static_cast<size_t>(n));
  l->pos += n;
  return E_OK;
}

TEST(RepDiskAddrTest, ImportThroughTheLogReader)
{
  RepDiskAddr two = rep({at(3, 0x10), at(4, 0x20)});
  char buf[32];
  int n = two.exportDA(buf, sizeof buf, 6);

  LogBytes log{Bytes(buf, buf + n)};
  RepDiskAddr r;
  unsigned status = 0;
  int used = -1;
  EXPECT_EQ(r.importDA(&log, &status, readLog, &used, 6, log.bigEndianWriter != HostIsBigEndian), E_OK);
  EXPECT_EQ(used, 14);
  EXPECT_EQ(r, two);

  // A big-endian writer's count.
  LogBytes be{hex("0001 0003 00000010"), 0, true};
  EXPECT_EQ(r.importDA(&be, &status, readLog, &used, 6, be.bigEndianWriter != HostIsBigEndian), E_OK);
  EXPECT_EQ(r, rep({at(3, 0x10)}));

  LogBytes bad{hex("0300"), 0, true};
  EXPECT_EQ(r.importDA(&bad, &status, readLog, &used, 6, bad.bigEndianWriter != HostIsBigEndian), E_VALIDATE);
  EXPECT_TRUE(r.isBroken());
  EXPECT_EQ(used, 0);

  // The reader's status ends the import after the count.
  LogBytes cut{hex("0002 0003 00000010"), 0, true};
  EXPECT_EQ(r.importDA(&cut, &status, readLog, &used, 6, cut.bigEndianWriter != HostIsBigEndian), E_OK);
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(used, 2);
}

TEST(RepDiskAddrTest, ComparisonCopyAndEditing)
{
  RepDiskAddr a = rep({at(1, 100), at(2, 200)});
  RepDiskAddr b = rep({at(1, 100), at(2, 200, DA_FLAG_PREALLOC)});
  EXPECT_TRUE(a.compAddr(b));
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a.compAddr(rep({at(1, 100)})));

  // Copies and comparisons cover the valid replicas only.
  RepDiskAddr c = rep({at(1, 100)});
  c.pad = 0x1234;
  RepDiskAddr d = a;
  d = c;
  EXPECT_EQ(d.da[1], at(2, 200));  // left as it was
  EXPECT_EQ(d, c);
  d.da[1] = at(9, 9);
  EXPECT_EQ(d, c);

  a.replace(1, at(5, 500));
  EXPECT_EQ(a.extract(1), at(5, 500));
  a.remove(0);
  EXPECT_EQ(a, rep({at(5, 500)}));
  a.incSectorAddress(0xFFFFFFFFll);
  EXPECT_EQ(a.extract(0).getSector(), 500ull + 0xFFFFFFFFull);
  EXPECT_EQ(bytesOf(a.extract(0)), hex("00000005 00000001 000001F3"));
  EXPECT_EQ(a.sum(), ByteSwap32(5) + ByteSwap32(1) + ByteSwap32(0x1F3));

  RepDiskAddr broken;
  broken.setBroken();
  EXPECT_EQ(broken.extract(1), realBrknDiskAddr96);
  EXPECT_DEATH(a.extract(1), quoted("i>=0 && i<nValidDiskAddrs"));
  EXPECT_DEATH(a.append(realInvDiskAddr96), quoted("newDA != (*DiskAddr::invalidDiskAddrP)"));
  EXPECT_DEATH(a.append(realBrknDiskAddr96), quoted("newDA != (*DiskAddr::brokenDiskAddrP)"));
  EXPECT_DEATH(rep({at(1, 1), at(2, 2)}).append(at(3, 3)), quoted("nValidDiskAddrs < 2"));
  EXPECT_DEATH(a.replace(0, realBrknDiskAddr96), quoted("da != (*DiskAddr::brokenDiskAddrP)"));
  EXPECT_DEATH(a.remove(1), quoted("i>=0 && i<nValidDiskAddrs"));
}

// A file system of four disks with their statuses and failure groups.  The
// stripe group is laid over zeroed memory with only its descriptor built,
// as the module sees one: these checks read nothing else of it.
class StripeGroupTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    new (&sg.sgDesc) StripeGroupDesc();
    DiskConfigStatus status[] = {BeingDeletedP, InUse, ReferencesBeingRemoved, BeingDeletedP};
    int groups[] = {10, 20, 10, -1};
    for (int i = 0; i < 4; i++)
    {
      disks[i].status = status[i];
      disks[i].failureGroupId = groups[i];
      sg.sgDesc.diskDataPP[i] = &disks[i];
    }
    sg.sgDesc.nDiskDataItems = 4;
  }
  SGDiskData disks[4]{};
  alignas(StripeGroup) char sgSpace[sizeof(StripeGroup)] = {};
  StripeGroup &sg = *reinterpret_cast<StripeGroup *>(sgSpace);
};

TEST_F(StripeGroupTest, ChkBrokenOnlyWhenEveryReplicaIsOnADiskBeingRemoved)
{
  RepDiskAddr broken;
  broken.setBroken();
  struct Case
  {
    RepDiskAddr r;
    bool want;
  } cases[] = {
    {broken, true},
    {RepDiskAddr::nullRepDA, false},
    {rep({at(1, 1), at(2, 1)}), false},  // status 8 and InUse
    {rep({at(1, 1), at(3, 1)}), true},   // 8 and 9
    {rep({at(4, 1)}), true},
    {rep({at(1, 1), realDittoDiskAddr96}), false},  // a marker names no disk
    {rep({at(7, 1)}), false},                       // nor does a disk beyond the table
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.r.chkBroken(&sg), c.want) << c.r.nValidDiskAddrs;
}

TEST_F(StripeGroupTest, DuplicateReplicasInAFailureGroup)
{
  struct Case
  {
    std::initializer_list<DiskAddr96> replicas;
    std::vector<int> keptDisks, dupDisks;
  } cases[] = {
    {{at(1, 1), at(3, 1)}, {1}, {3}},  // both in group 10
    {{at(1, 1), at(2, 1)}, {1, 2}, {}},
    {{at(4, 1), at(4, 2)}, {4}, {4}},  // group -1: the same disk only
    {{at(4, 1), at(2, 1)}, {4, 2}, {}},
  };
  for (const Case &c : cases)
  {
    fsDiskAddr f, kept, dups;
    for (const DiskAddr96 &a : c.replicas)
      f.append(a);
    f.extractDupReplicasInFGs(&sg, kept, dups);
    std::vector<int> k, d;
    for (int i = 0; i < kept.nValidDiskAddrs; i++)
      k.push_back(kept.da[i].getDiskNum());
    for (int i = 0; i < dups.nValidDiskAddrs; i++)
      d.push_back(dups.da[i].getDiskNum());
    EXPECT_EQ(k, c.keptDisks);
    EXPECT_EQ(d, c.dupDisks);
  }
}

TEST_F(StripeGroupTest, ViewsOfInodesAndIndirectBlocks)
{
  alignas(8) uint8_t block[16384] = {};
  for (int width : {12, 6})
  {
    sg.sgDesc.diskAddrSize = width;
    sg.sgDesc.inodeSize = 512;
    auto *inode = reinterpret_cast<Inode *>(block);
    int header = width == 12 ? 128 : 104;
    EXPECT_EQ(Inode::getHeaderLen(&sg), header);
    EXPECT_EQ(inode->getVar(&sg), reinterpret_cast<char *>(block) + header);
    DiskAddrContainer v;
    v.init(inode, &sg);
    EXPECT_EQ(v.startP, reinterpret_cast<char *>(block) + header);
    EXPECT_EQ(v.maxIndex, (512 - header) / width - 1);
    v.setDA(0, at(6, 66));
    v.setDA(v.maxIndex, at(7, 77));
    EXPECT_EQ(v[v.maxIndex], at(7, 77));
    EXPECT_DEATH(v.setDA(v.maxIndex + 1, at(1, 1)), quoted("index >= 0 && index <= maxIndex"));

    // The inode's addresses copied into an indirect block of the other
    // width are converted entry by entry.
    sg.sgDesc.indirectBlockSize = 4096;
    auto *ib = reinterpret_cast<IndirectBlock *>(block + 1024);
    DiskAddrContainer ibv;
    ibv.init(ib, &sg.sgDesc);
    EXPECT_EQ(ibv.startP, reinterpret_cast<char *>(block) + 1024 + 44);
    EXPECT_EQ(ibv.maxIndex, (4096 - 44) / width - 1);
    ibv.diskAddrSize = 18 - width;
    ibv.copyInArray(v, 1);
    EXPECT_EQ(ibv[0], at(6, 66));
    ibv.init(ib, &sg.sgDesc);
    ibv.copyInArray(inode->getVar(&sg), 1, &sg);
    EXPECT_EQ(ibv[0], at(6, 66));
  }
  sg.sgDesc.diskAddrSize = 8;
  DiskAddrContainer v;
  EXPECT_DEATH(v.init(reinterpret_cast<Inode *>(block), &sg),
               quoted("sgP->getDiskAddrSize() == 6 || sgP->getDiskAddrSize() == 12"));
}

TEST(DiskAddrContainerTest, DefaultsAndSeek)
{
  DiskAddrContainer v;
  EXPECT_EQ(v.startP, nullptr);
  EXPECT_EQ(v.diskAddrSize, -1);
  EXPECT_EQ(v.maxIndex, 0x7FFFFFFE);
  EXPECT_DEATH(v[0], quoted("startP != __null"));

  alignas(4) uint8_t array[10 * 12];
  v.init(array, 12, 9);
  for (int i = 0; i < 10; i++)
    v.setDA(i, at(1, i));
  v.seek(3);
  EXPECT_EQ(v.maxIndex, 6);
  EXPECT_EQ(v[0], at(1, 3));
  EXPECT_DEATH(v.seek(7), quoted("offset <= maxIndex"));
  DiskAddrContainer w;
  w.init(array, 12, 2);
  EXPECT_DEATH(w.copyInArray(v, 4), quoted("count >= 0 && count <= maxIndex + 1"));
  EXPECT_DEATH(w.init(array, 7, 2), quoted("diskAddrSize == 6 || diskAddrSize == 12"));
}

}  // namespace
