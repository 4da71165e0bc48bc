// The free-space report and the attribute list on a file system created
// by the create command on two 64 MiB file disks, run as the dispatcher
// runs them, with the tool's end of the connection answering the yes and
// no words in advance: the option refusals, the disk report from figures
// the pool map holds (quick) with its order, marks, totals and percentages,
// the inode lines, and every attribute line of both command forms; and the
// refusals that every command on a named file system opens with, and the
// sync, quiesce, sync that the snapshot create and the suspend begin with.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdPrintFormat.h"
#include "qx/cfgmgr/CmdRecords.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/disk/Disk.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/ChangeFSCmd.h"
#include "qx/fs/CreateFS.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/DiskReportCmds.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FSReportCmds.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FsCtlCmd.h"
#include "qx/fs/OpsEverywhere.h"
#include "qx/pc/PolicyCmds.h"
#include "qx/fs/SnapshotCreate.h"
#include "qx/fs/alloc/QuotaClient.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/tests/formatTestSetup.h"
#include "qx/pagemgr/MountList.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

const int64_t kReportsDiskBytes = 64LL << 20;

// The tool's end: records as text; the answers it gives are queued first.
struct Tool
{
  CmdToolPeer peer;

  // n pairs of answers "yes", "no" to the daemon's word requests.
  void answerYesNo(int pairs) { peer.answerYesNo(pairs); }
  // Every record since the last call: print records as their text, word
  // requests as "<nls>".
  std::string text(int *nlsP = nullptr)
  {
    std::string bytes, out;
    char buf[8192];
    ssize_t n;
    while ((n = recv(peer.tool(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
      bytes.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    int nls = 0;
    while (bytes.size() - at >= sizeof(CmdPrintHead))
    {
      CmdPrintHead h;
      memcpy(&h, bytes.data() + at, sizeof h);
      size_t fmtLen = h.formatLen.get(), area = h.argLen.get() + h.strLen.get();
      const char *fmt = bytes.data() + at + sizeof h;
      if (h.kind == CMD_NLS)
        nls++;
      else
      {
        std::vector<CmdPrintItem> items;
        std::string t;
        if (cmdDecodePrintItems(fmt, fmt + fmtLen, static_cast<int>(h.argLen.get()),
                                static_cast<int>(h.strLen.get()), &items) != E_OK ||
            cmdRenderPrint(fmt, items, &t) != E_OK)
          t = "<bad record>";
        out += t;
      }
      at += sizeof h + fmtLen + area;
    }
    if (nlsP != nullptr)
      *nlsP = nls;
    return out;
  }
};

std::vector<std::string> linesOf(const std::string &s)
{
  std::vector<std::string> v;
  size_t at = 0;
  while (at < s.size())
  {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos)
      nl = s.size();
    v.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return v;
}

Errno refuseManager(StripeGroup *, NodeAddr *, int32_t *, Errno, int)
{
  return E_NO_MGR;
}

class FSReportsTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    ASSERT_NO_FATAL_FAILURE(startFormatLayerForTests(true));
    if (PagePoolP->mountList() == nullptr)
      PagePoolP->setMountList(new MountList(nullptr));
    resetSGServices();
    savedCalls = cmdSGCalls;
    cmdSGCalls.rpcStart = refuseManager;
    // The command's open joins through a manager this test has none of.
    fsOpenJoin.SGMount = [](StripeGroup *, int, int, int *deliveredP, allocStatCounters *, int) {
      *deliveredP = 0;
      return E_OK;
    };
    // Nor has it the file cache that the ACL data file's reads need: the
    // commands' opens open no ACL data file.
    fsOpenAclFileP = [](StripeGroup *, FileSystem *) { return E_OK; };
    for (auto &p : paths)
      p = makeTempDisk(kReportsDiskBytes);
    Errno err = E_OK;
    sg = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    sg->myAddr = NodeAddr(3);
    SGTableMutex().acquire();
    sg->useCount = 1;
    SGTableMutex().release();
    std::string list = paths[0] + ":file;" + paths[1] + ":file";
    ASSERT_EQ(run({"qxcrfs", "fs1", "-d", list}), E_OK) << tool.text();
    (void)tool.text();
    ASSERT_FALSE(sg->fsP.isNull());
    ASSERT_FALSE(sg->allocSetP.isNull());
  }
  void TearDown() override
  {
    if (sg != nullptr)
    {
      if (!sg->fsP.isNull())
      {
        SGTableMutex().acquire();
        sg->useCount = 0;
        EXPECT_EQ(PVXCloseFSFinish(sg), E_OK);
        SGTableMutex().release();
        EXPECT_EQ(PVXCloseLog(sg, E_OK), E_OK);
      }
      for (int i = 0; i < MAX_DISKS_PER_SG; i++)
        if (Disk *d = sg->getDisk(i))
          (void)d->devClose(0, E_OK);
      sg->waitExceptionsIdle();
      delete sg;
    }
    for (auto &p : paths)
      unlink(p.c_str());
    cmdSGCalls = savedCalls;
    fsOpenAclFileP = savedAclFile;
    resetFSOpenJoin();
    resetSGServices();
  }

  Errno run(const std::vector<std::string> &args, StripeGroup *which = reinterpret_cast<StripeGroup *>(-1))
  {
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    StripeGroup *sgP = which == reinterpret_cast<StripeGroup *>(-1) ? sg : which;
    if (args[0] == "qxcrfs")
    {
      // The listing at the create's end asks for the tool's words.
      tool.answerYesNo(1);
      return runQXCreateFS(tool.peer.fd(), sgP, argc, argv.data(), 777);
    }
    if (args[0] == "qxdf")
      return runQXDf(tool.peer.fd(), sgP, argc, argv.data());
    if (args[0] == "qxlsdisk")
    {
      tool.answerYesNo(1);
      return runQXListDisk(tool.peer.fd(), sgP, argc, argv.data());
    }
    return runQXListFS(tool.peer.fd(), sgP, argc, argv.data());
  }

  SGDiskData *disk(int i) { return sg->sgDesc.diskDataPP[i]; }
  std::string diskName(int i) { return sg->getDisk(i)->getName(); }
  int64_t sizeSubblocks(int i) { return disk(i)->nSectors / sg->sgDesc.sectorsPerSubblock; }
  // The figures the allocation manager would have sent: per disk slot, in
  // subblocks.
  void holdFigures(const std::vector<freeInfoPerDisk> &recs, AMRealTime when, int32_t broken)
  {
    SGAllocMap *mapP = sg->allocSetP->poolMapP[0];
    ASSERT_NE(mapP, nullptr);
    mapP->setFreeInfoForAllDisks(AllPoolsId, when, static_cast<int>(recs.size()), recs.data(), broken);
  }

  std::string paths[2];
  StripeGroup *sg = nullptr;
  Tool tool;
  CmdSGCalls savedCalls;
  Errno (*savedAclFile)(StripeGroup *, FileSystem *) = fsOpenAclFileP;
};

TEST_F(FSReportsTest, QxdfRefusesBadOptionsBeforeAnything)
{
  const std::string usage = "Usage: qxdf Device [-m|-d|-F] [-q] [-P poolName]\n";
  struct Case
  {
    std::vector<std::string> args;
    bool noSG;
    Errno want;
    std::string out;
  } cases[] = {
      {{"qxdf"}, true, 19, "Device argument is missing.\n"},
      {{"qxdf", "fs1", "-m", "-d"}, false, E_INVAL, usage},
      {{"qxdf", "fs1", "-m", "-m"}, false, E_INVAL, usage},
      {{"qxdf", "fs1", "-F", "-d"}, false, E_INVAL, usage},
      {{"qxdf", "fs1", "-q", "-q"}, false, E_INVAL, usage},
      {{"qxdf", "fs1", "-x"}, false, E_INVAL, usage},
      {{"qxdf", "fs1", "-P", "system", "-P", "system"}, false, E_INVAL, usage},
      {{"qxdf", "fs1", "-m", "-q", "-P", "system", "x"}, false, 7, usage},
      {{"qxdf", "fs1", "-P"}, false, E_INVAL, "-P"},
      {{"qxdf", "fs1", "-P", "nosuch"}, false, E_INVAL, "nosuch"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.args.size() > 2 ? c.args[2] + " " + c.args.back() : c.args[0]);
    EXPECT_EQ(run(c.args, c.noSG ? nullptr : sg), c.want);
    std::string out = tool.text();
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    if (c.noSG)
    {
      EXPECT_NE(out.find(usage), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("disk size"), std::string::npos) << out;
    EXPECT_EQ(sg->executingPgmsCounts[RunReqQxdf], 0);
  }
  // Pools need format 901.
  sg->sgDesc.curFmtVersion = 900;
  EXPECT_EQ(run({"qxdf", "fs1", "-P", "system"}), 236);
  EXPECT_EQ(tool.text(), "Storage pools have not been enabled for file system 'fs1'.\n");
  sg->sgDesc.curFmtVersion = 903;
}

TEST_F(FSReportsTest, QxdfQuickBeforeAnyCollectionSaysSoAndSucceeds)
{
  tool.answerYesNo(1);
  EXPECT_EQ(run({"qxdf", "fs1", "-q"}), E_OK);
  int nls = -1;
  std::string out = tool.text(&nls);
  EXPECT_EQ(out.rfind("The free space data is not available.\n"
                      "Reissue the command without the -q option to collect it.\n\nInode Information\n",
                      0),
            0u)
      << out;
  EXPECT_EQ(out.find("disk size"), std::string::npos) << out;
  EXPECT_EQ(nls, 0);
}

// The disk report from held figures: failure-group order, the suspended
// disk marked and left out of the totals, a disk being added not listed,
// the data and metadata lines once the disks differ, KB and rounded
// percentages, the unavailable regions, the collection time.
TEST_F(FSReportsTest, QxdfDiskReportFromHeldFigures)
{
  ASSERT_GE(sg->sgDesc.nDiskDataItems, 2);
  disk(0)->failureGroupId = 5;
  disk(1)->failureGroupId = 2;
  const int64_t s0 = sizeSubblocks(0), s1 = sizeSubblocks(1);
  const int32_t kbPer = sg->sgDesc.subblockSize / 1024;
  // Disk 0: a third free in full blocks (33%), 0.6% in fragments (shown
  // rounded to 1%); disk 1 half free in full blocks.
  std::vector<freeInfoPerDisk> recs = {{s0 / 3, s0 * 6 / 1000}, {s1 / 2, 0}};
  holdFigures(recs, 1700000000, 2);
  auto kb = [&](int64_t sb) { return std::to_string(sb * kbPer); };
  auto pad = [](const std::string &s, size_t w) { return std::string(w > s.size() ? w - s.size() : 0, ' ') + s; };
  auto left = [](const std::string &s, size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); };
  auto diskLine = [&](int i, int fg, const char *meta, const char *data, int64_t full, int pf, int64_t frag, int pg,
                      const char *mark) {
    char pcts[64];
    snprintf(pcts, sizeof pcts, "(%3d%%)", pf);
    std::string l = left(diskName(i), 15) + " " + pad(kb(sizeSubblocks(i)), 13) + " " + pad(std::to_string(fg), 8) +
                    " " + left(meta, 8) + " " + left(data, 5) + " " + pad(kb(full), 13) + " " + pcts + " ";
    snprintf(pcts, sizeof pcts, "(%2d%%)", pg);
    return l + pad(kb(frag), 13) + " " + pcts + " " + mark;
  };
  const std::string heading =
      "disk                disk size  failure holds    holds              free KB             free KB\n"
      "name                    in KB    group metadata data        in full blocks        in fragments\n"
      "--------------- ------------- -------- -------- ----- -------------------- -------------------\n";

  tool.answerYesNo(1);
  ASSERT_EQ(run({"qxdf", "fs1", "-q", "-d"}), E_OK);
  int nls = 0;
  std::string first = tool.text(&nls);
  std::vector<std::string> lines = linesOf(first);
  EXPECT_EQ(nls, 2);
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", heading);
  EXPECT_EQ(lines[3], "Disks in storage pool: system");
  EXPECT_EQ(lines[4], diskLine(1, 2, "yes", "yes", s1 / 2, 50, 0, 0, ""));
  EXPECT_EQ(lines[5], diskLine(0, 5, "yes", "yes", s0 / 3, 33, s0 * 6 / 1000, 1, ""));
  EXPECT_EQ(lines[7].rfind("(pool total)    " + pad(kb(s0 + s1), 13), 0), 0u) << lines[7];
  EXPECT_EQ(lines[10].rfind("(total)         " + pad(kb(s0 + s1), 13), 0), 0u) << first;
  EXPECT_EQ(lines[11], "Attention: 2 of " + std::to_string(sg->sgDesc.poolDataP[0].nAllocRegions) +
                           " regions in fs1 were unavailable for free space");
  EXPECT_EQ(lines[12].find("Available disk space as of: "), 0u) << first;
  EXPECT_EQ(lines.size(), 13u) << "no inode lines with -d: " << first;

  // Disk 0 suspended, disk 1 metadata only: the (data) and (metadata)
  // lines; only disk 1 counts.
  disk(0)->status = Suspended;
  disk(1)->holdsData = 0;
  holdFigures(recs, 1700000000, 0);
  tool.answerYesNo(1);
  ASSERT_EQ(run({"qxdf", "fs1", "-q"}), E_OK);
  std::string out = tool.text();
  lines = linesOf(out);
  EXPECT_EQ(lines[4], diskLine(1, 2, "yes", "no", s1 / 2, 50, 0, 0, "")) << out;
  EXPECT_EQ(lines[5], diskLine(0, 5, "yes", "yes", s0 / 3, 33, s0 * 6 / 1000, 1, "*")) << out;
  std::string pct50 = "(" + std::string(" 50") + "%)";
  EXPECT_NE(out.find("(pool total)    " + pad(kb(s1), 13) + "                         " + pad(kb(s1 / 2), 13) +
                     " " + pct50),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("(data)          " + pad("0", 13) + "                         " + pad("0", 13) + " (  0%)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("(metadata)      " + pad(kb(s1), 13)), std::string::npos) << out;
  EXPECT_NE(out.find("(total)         " + pad(kb(s1), 13)), std::string::npos) << out;
  EXPECT_NE(out.find("\n\nInode Information\n------------------\nTotal number of inodes: " +
                     std::to_string(sg->sgDesc.maxInodes) + "\n"),
            std::string::npos)
      << out;

  // -P: the pool's block and its total only, no summary, no inode lines.
  tool.answerYesNo(1);
  ASSERT_EQ(run({"qxdf", "fs1", "-q", "-P", "system"}), E_OK);
  lines = linesOf(tool.text());
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[3], "Disks in storage pool: system");
  EXPECT_EQ(lines[7].rfind("(pool total)    ", 0), 0u) << lines[7];
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9].rfind("Available disk space as of: ", 0), 0u) << lines[9];
  EXPECT_EQ(lines.size(), 10u) << lines.back();

  // -m: the metadata disks only; a disk being added is not listed.
  disk(0)->status = BeingAdded;
  holdFigures(recs, 1700000000, 0);
  tool.answerYesNo(1);
  ASSERT_EQ(run({"qxdf", "fs1", "-q", "-m"}), E_OK);
  out = tool.text();
  EXPECT_NE(out.find(diskName(1)), std::string::npos) << out;
  EXPECT_EQ(out.find(diskName(0)), std::string::npos) << out;
  disk(0)->status = InUse;
  disk(1)->holdsData = 1;
}

TEST_F(FSReportsTest, QxdfInodeLinesOnly)
{
  SGInodeMap *imP = sg->fsP->inodeMapP;
  ASSERT_NE(imP, nullptr);
  int64_t freeInodes = 0;
  ASSERT_EQ(imP->getTotalNumberOfFreeInodes(&freeInodes), E_OK);
  const StripeGroupDesc &g = sg->sgDesc;
  int64_t shown = g.maxInodes + freeInodes - g.nInodes;
  shown = shown > g.maxInodes ? g.maxInodes : shown < 0 ? 0 : shown;
  ASSERT_EQ(run({"qxdf", "fs1", "-F"}), E_OK);
  EXPECT_EQ(tool.text(), "Inode Information\n------------------\nTotal number of inodes: " +
                             std::to_string(g.maxInodes) + "\nTotal number of free inodes: " + std::to_string(shown) +
                             "\n");
  EXPECT_EQ(sg->executingPgmsCounts[RunReqQxdf], 0);
}

// qxlsfs: every attribute in table order in the internal form, the
// administration form's hidden ones refused, the version, pools, disks and
// quota lines.
TEST_F(FSReportsTest, QxlsfsListsEveryAttribute)
{
  const std::string heading = "flag value          description\n"
                              "---- -------------- -----------------------------------------------------\n";
  tool.answerYesNo(4);
  ASSERT_EQ(run({"qxlsfs", "fs1"}), E_OK);
  int nls = 0;
  std::string out = tool.text(&nls);
  EXPECT_EQ(nls, 8);
  ASSERT_EQ(out.rfind(heading, 0), 0u) << out;
  std::vector<std::string> lines = linesOf(out.substr(heading.size()));
  ASSERT_EQ(lines.size(), 30u) << out;
  const char order[] = "slfiImMprRjwDkancBQQFVxuzLESPd";
  for (size_t i = 0; i < lines.size(); i++)
  {
    std::string want = i == 19 ? "    " : std::string(" -") + order[i] + " ";
    EXPECT_EQ(lines[i].substr(0, 4), want) << i << ": " << lines[i];
  }
  EXPECT_EQ(lines[21], " -V  9.03           File system version. Highest supported version: 9.03");
  EXPECT_EQ(lines[18], " -Q  none           Quotas enforced");
  EXPECT_EQ(lines[19], "     none           Default quotas enabled");
  EXPECT_EQ(lines[28], " -P  system         Disk storage pools in file system");
  EXPECT_EQ(lines[29], " -d  " + diskName(0) + ";" + diskName(1) + "  Disks in file system");
  EXPECT_EQ(lines[17], " -B  262144         Block size");
  EXPECT_EQ(lines[23], " -u  yes            Support for large LUNs?");
  EXPECT_EQ(lines[24], " -z  no             Is DMAPI enabled?");

  // The administration form: 23 attributes, 24 lines; its hidden ones are
  // refused before any output.
  tool.answerYesNo(4);
  ASSERT_EQ(run({"bxlsfs", "fs1"}), E_OK);
  lines = linesOf(tool.text().substr(heading.size()));
  EXPECT_EQ(lines.size(), 24u);
  for (const char *hidden : {"-l", "-p", "-w", "-c", "-x", "-L"})
  {
    EXPECT_EQ(run({"bxlsfs", "fs1", "-V", hidden}), E_INVAL);
    out = tool.text();
    EXPECT_EQ(out.find("flag value"), std::string::npos) << out;
    EXPECT_NE(out.find(hidden), std::string::npos) << out;
    EXPECT_NE(out.find("Usage: bxlsfs Device [-a]"), std::string::npos) << out;
    ASSERT_EQ(run({"qxlsfs", "fs1", hidden}), E_OK);
    EXPECT_EQ(linesOf(tool.text()).size(), 3u);
  }
}

// A quota client of this node whose switches the test sets.
class SwitchedQuotaClient : public QuotaClient
{
 public:
  bool counted[3] = {}, enforced[3] = {}, defaults[3] = {};
  Errno GetLocalQuota(uint32_t, int, int64_t, int32_t, int32_t, int32_t) override { return E_OK; }
  Errno FixLocalQuota(uint32_t, int, int64_t, int32_t, uint32_t) override { return E_OK; }
  Errno FreeLocalQuota(uint32_t, int, int64_t, int32_t, int32_t, int32_t) override { return E_OK; }
  void FixShadowTable(uint32_t, uint32_t, uint32_t, int64_t, int32_t, int32_t, int32_t, int32_t) override {}
  void FixShadowTableBlockCount(OpenFile *, int64_t) override {}
  bool kindSwitches(int kind, bool *enforcedP, bool *defaultsP) const override
  {
    *enforcedP = kind >= 0 && kind < 3 && enforced[kind];
    *defaultsP = kind >= 0 && kind < 3 && defaults[kind];
    return kind >= 0 && kind < 3 && counted[kind];
  }
};

// The quota lines come from this node's quota client when it has one (no
// manager is asked: this test's refuses every request), only for the
// kinds the client counts.
TEST_F(FSReportsTest, QxlsfsTakesTheQuotaLinesFromThisNodesClient)
{
  SwitchedQuotaClient qc;
  qc.counted[0] = qc.enforced[0] = true;
  qc.enforced[1] = qc.defaults[1] = true;  // not counted here: ignored
  qc.counted[2] = qc.defaults[2] = true;
  sg->quClientP = &qc;
  EXPECT_EQ(run({"qxlsfs", "fs1", "-Q"}), E_OK);
  std::vector<std::string> lines = linesOf(tool.text());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], " -Q  user           Quotas enforced");
  EXPECT_EQ(lines[3], "     fileset        Default quotas enabled");
  qc.counted[0] = qc.counted[2] = false;
  EXPECT_EQ(run({"qxlsfs", "fs1", "-Q"}), E_OK);
  lines = linesOf(tool.text());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], " -Q  none           Quotas enforced");
  EXPECT_EQ(lines[3], "     none           Default quotas enabled");
  sg->quClientP = nullptr;
}

TEST_F(FSReportsTest, QxlsfsArgumentsAndEdgeValues)
{
  struct Case
  {
    std::vector<std::string> args;
    Errno want;
    std::string out;
  } bad[] = {
      {{"qxlsfs", "fs1", "-q"}, E_INVAL, "-q"},
      {{"qxlsfs", "fs1", "-V", "--V"}, E_INVAL, "--V"},
      {{"qxlsfs", "fs1", "V"}, E_INVAL, "Usage: qxlsfs Device [-s] [-l]"},
  };
  for (const Case &c : bad)
  {
    EXPECT_EQ(run(c.args), c.want);
    std::string out = tool.text();
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    EXPECT_EQ(out.find("flag value"), std::string::npos) << out;
  }
  EXPECT_EQ(run({"qxlsfs"}, nullptr), 19);
  EXPECT_NE(tool.text().find("Usage: qxlsfs Device"), std::string::npos);

  StripeGroupDesc &g = sg->sgDesc;
  g.curFmtVersion = 900;
  EXPECT_EQ(run({"qxlsfs", "fs1", "-V", "-P"}), 236);
  EXPECT_EQ(tool.text(), "Storage pools have not been enabled for file system 'fs1'.\n");
  ASSERT_EQ(run({"qxlsfs", "fs1", "-V", "-V"}), E_OK);
  std::vector<std::string> lines = linesOf(tool.text());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], lines[3]);
  EXPECT_EQ(lines[2].substr(0, 20), " -V  9.00           ");
  g.curFmtVersion = 8;
  (void)run({"qxlsfs", "fs1", "-V"});
  EXPECT_EQ(linesOf(tool.text())[2].substr(0, 20), " -V  2.01           ");
  g.curFmtVersion = 903;

  // Not mounted here, the mount-option lines follow the configured options.
  sg->mountOptionsP = sgSharedCopy("rw,noatime,mtime");
  ASSERT_EQ(sg->mountedHere, 0);
  tool.answerYesNo(2);
  ASSERT_EQ(run({"qxlsfs", "fs1", "-E", "-S"}), E_OK);
  lines = linesOf(tool.text());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], " -E  yes            Exact mtime mount option");
  EXPECT_EQ(lines[3], " -S  yes            Suppress atime mount option");
  sgSharedFree(sg->mountOptionsP.get());
  sg->mountOptionsP = nullptr;

  const int32_t sector = g.sectorSize, io = g.ioParallelism;
  g.sectorSize = -1;
  g.ioParallelism = -1;
  ASSERT_EQ(run({"qxlsfs", "fs1", "-l", "-c"}), E_OK);
  lines = linesOf(tool.text());
  EXPECT_EQ(lines[2], " -l  512            Logical sector size in bytes");
  EXPECT_EQ(lines[3], " -c  0              Maximum concurrent I/O operations per disk");
  g.sectorSize = sector;
  g.ioParallelism = io;
}

// A disk list longer than a line continues on a new line with the option
// word again; a single short name is padded to the description column.
TEST_F(FSReportsTest, QxlsfsDiskListWrapsAndPads)
{
  StripeGroupDesc &g = sg->sgDesc;
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(sg->setDiskName(i, std::string(170 - 70 * i, static_cast<char>('a' + i)).c_str()), E_OK);
  ASSERT_EQ(run({"qxlsfs", "fs1", "-d"}), E_OK);
  std::vector<std::string> lines = linesOf(tool.text());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], " -d  " + std::string(170, 'a') + ";");
  EXPECT_EQ(lines[3], " -d  " + std::string(100, 'b') + "  Disks in file system");

  ASSERT_EQ(sg->setDiskName(0, "d1"), E_OK);
  const int32_t status = g.diskDataPP[1]->status;
  g.diskDataPP[1]->status = BeingDeleted;
  ASSERT_EQ(run({"qxlsfs", "fs1", "-d"}), E_OK);
  lines = linesOf(tool.text());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], " -d  d1             Disks in file system");
  g.diskDataPP[1]->status = status;
}

TEST(QuotaText, TypesJoinedOrNone)
{
  struct Case
  {
    int u, g, f;
    const char *want;
  } cases[] = {
      {0, 0, 0, "none"}, {1, 0, 0, "user"}, {0, 1, 1, "group;fileset"}, {1, 1, 1, "user;group;fileset"},
  };
  for (const Case &c : cases)
  {
    char field[33] = {};
    bld_qStr(c.u, c.g, c.f, field);
    EXPECT_STREQ(field, c.want);
  }
  char small[6];
  quotasString(small, sizeof small, 1, 1, 0);
  EXPECT_STREQ(small, "user");
}

// The second disk's status and availability as the listing words them,
// each shown by "-e" alone, under its header, while the first disk stays
// ready and up; with neither disk in use "-e" finds no disks.
TEST_F(FSReportsTest, QxlsdiskWordsEveryStatusAndAvailability)
{
  struct Case
  {
    int32_t status, availability;
    const char *columns;
  } cases[] = {
    {Suspended, DiskAvailable, "suspended     up           "},
    {InUse, DiskUnavailable, "ready         down         "},
    {InUse, DiskRecovering, "ready         unrecovered  "},
    {BeingFormatted, DiskAvailable, "formatting    up           "},
    {BeingAdded, DiskAvailable, "allocmap add  up           "},
    {BeingEmptied, DiskAvailable, "being emptied up           "},
    {BeingDeleted, DiskUnavailable, "allocmap del  down         "},
    {BeingDeletedP, DiskAvailable, "allocmap delp up           "},
    {ReferencesBeingRemoved, DiskAvailable, "removing refs up           "},
    {BeingReplaced, DiskAvailable, "replacing     up           "},
    {Replacement, DiskAvailable, "replacement   up           "},
    {42, 7, "??            ??           "},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.columns);
    disk(1)->status = c.status;
    disk(1)->availability = c.availability;
    EXPECT_EQ(run({"qxlsdisk", "fs1", "-e"}), E_OK);
    std::vector<std::string> lines = linesOf(tool.text());
    ASSERT_EQ(lines.size(), 4u) << lines.size();
    EXPECT_EQ(lines[0].rfind("disk         driver   sector failure holds    holds", 0), 0u) << lines[0];
    EXPECT_EQ(lines[3].rfind(disk(1)->devNameHintP, 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find(std::string(" ") + c.columns), std::string::npos) << lines[3];
  }
  // While a start's repair holds the failure version the disk had when it
  // began, the disk is being recovered; one that failed again since is not.
  disk(1)->status = InUse;
  disk(1)->availability = DiskRecovering;
  disk(1)->failureConfigVersion = 5;
  auto *fcv = static_cast<int32_t *>(sgSharedAlloc(sizeof(int32_t) * 2));
  ASSERT_NE(fcv, nullptr);
  fcv[0] = 0;
  for (int32_t held : {5, 4})
  {
    fcv[1] = held;
    sg->fcvP = fcv;
    EXPECT_EQ(run({"qxlsdisk", "fs1", "-e"}), E_OK);
    std::string out = tool.text();
    EXPECT_NE(out.find(held == 5 ? " ready         recovering   " : " ready         unrecovered  "),
              std::string::npos)
        << out;
  }
  sg->fcvP = nullptr;
  sgSharedFree(fcv);
  disk(0)->status = disk(1)->status = NotInUse;
  EXPECT_EQ(run({"qxlsdisk", "fs1", "-e"}), E_OK);
  EXPECT_EQ(tool.text(), "No disks\n");
  EXPECT_EQ(run({"qxlsdisk", "fs1", "-x"}), E_OK);
  EXPECT_EQ(tool.text(), "");
}

// The long form's quorum lines and remarks, the driver shown as "nsd" in
// an "LC" cluster, and the warnings after the rows: the first state that
// applies, and the panic's advice by what the kernel knows of the mount.
TEST_F(FSReportsTest, QxlsdiskQuorumRemarksAndWarnings)
{
  StripeGroupDesc &g = sg->sgDesc;
  g.readQuorum[0] = 1;
  g.readQuorum[1] = 2;
  disk(0)->quorumWeight[0] = 1;
  disk(0)->quorumWeight[1] = 0;
  disk(1)->quorumWeight[0] = disk(1)->quorumWeight[1] = 0;
  EXPECT_EQ(run({"qxlsdisk", "fs1", "-L"}), E_OK);
  std::string out = tool.text();
  EXPECT_NE(out.find(" desc\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Number of quorum disks: 1 (descriptor migration is in progress)\n"
                     "Read quorum value:      {1,2}\n"
                     "Write quorum value:     " + std::to_string(g.writeQuorum[0]) + "\n"),
            std::string::npos)
      << out;

  ASSERT_EQ(replaceString(&disk(0)->driverTypeP, "disk"), E_OK);
  const int savedType = clusterType;
  for (int type : {0, 3})
  {
    clusterType = type;
    EXPECT_EQ(run({"qxlsdisk", "fs1", "-d", diskName(0)}), E_OK);
    EXPECT_NE(tool.text().find(type == 3 ? " nsd      " : " disk     "), std::string::npos) << type;
  }
  clusterType = savedType;

  struct Warning
  {
    int32_t *field;
    const char *tail;
  } warnings[] = {
    {&g.metaFilesUnbalanced, "is no longer properly balanced.\n"},
    {&g.userFilesIllReplicated, "is no longer properly replicated.\n"},
    {&g.metaFilesExposed, "may contain data that is at risk of being lost.\n"},
  };
  for (const Warning &w : warnings)
  {
    // Each on top of the ones before: the more serious state wins.
    *w.field = 2;
    EXPECT_EQ(run({"qxlsdisk", "fs1", "-x"}), E_OK);
    EXPECT_EQ(tool.text(), std::string("Attention: Due to an earlier configuration change the file system\n") + w.tail);
  }
  g.metaFilesUnbalanced = g.userFilesIllReplicated = g.metaFilesExposed = 0;

  const auto savedKernel = StripeGroupCfg::kernel.getMountInfoByID;
  static int kernelAnswer;
  StripeGroupCfg::kernel.getMountInfoByID = [](int, void *) { return kernelAnswer; };
  sg->panicked = 1;
  sg->mountId = 7;
  for (int answer : {0, 52})
  {
    kernelAnswer = answer;
    EXPECT_EQ(run({"qxlsdisk", "fs1", "-x"}), E_OK);
    out = tool.text();
    EXPECT_EQ(out.rfind("\nAttention:\nDue to an earlier error normal access to this file system has been "
                        "disabled.\n",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find(answer == 0 ? "must be unmounted and then\nmounted again" : "must be\nmounted again"),
              std::string::npos)
        << out;
  }
  sg->panicked = 0;
  sg->mountId = 0;
  StripeGroupCfg::kernel.getMountInfoByID = savedKernel;
}

// The commands on a named file system open alike: without one, "Device
// argument is missing." only when no device word was given (a word that
// begins with '-' names none), the usage, and the command's code; with too
// few or too many words, the message, the usage and the code, before
// anything else is asked of the file system.
TEST_F(FSReportsTest, CommandsRefuseAMissingDeviceAndMissingWordsAlike)
{
  typedef Errno (*Handler)(int fd, StripeGroup *sgP, int argc, char **argv);
  struct Command
  {
    const char *name;
    Handler run;
    Errno noDevice;
  } commands[] = {
      {"qxlsfs", runQXListFS, 19},
      {"qxdf", runQXDf, 19},
      {"qxlsdisk", runQXListDisk, 19},
      {"qxnsdaccess", runQXNsdAccessInfo, 19},
      {"qxnsddiscover", runQXNsdDiscovery, 19},
      {"qxchdisk", runQXChangeDisk, 19},
      {"qxrestripefs", runQXRestripeFS, 19},
      {"qxdelfs", runQXDeleteFS, 19},
      {"qxchfs", runQXChangeFS, E_INVAL},
      {"qxlspolicy", runQXListPolicy, 19},
      {"qxcrsnapshot", runQXCrSnapshot, 19},
      {"qxdelsnapshot", runQXDelSnapshot, 19},
      {"qxlssnapshot", runQXLsSnapshot, 19},
      {"qxfsctl", [](int fd, StripeGroup *sgP, int argc, char **argv) { return runQXFsCtlCmd(fd, sgP, argc, argv, 777); },
       19},
  };
  auto call = [&](Handler h, std::vector<std::string> args, StripeGroup *sgP) {
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    return h(tool.peer.fd(), sgP, static_cast<int>(args.size()), argv.data());
  };
  const std::string missing = "Device argument is missing.\n";
  for (const Command &c : commands)
  {
    SCOPED_TRACE(c.name);
    const std::string usage = std::string("Usage: ") + c.name + " Device";
    EXPECT_EQ(call(c.run, {c.name}, nullptr), c.noDevice);
    std::string out = tool.text();
    EXPECT_EQ(out.rfind(missing + usage, 0), 0u) << out;
    EXPECT_EQ(call(c.run, {c.name, "-x"}, nullptr), c.noDevice);
    out = tool.text();
    EXPECT_EQ(out.rfind(usage, 0), 0u) << out;
  }
  struct Words
  {
    std::vector<std::string> args;
    Handler run;
    Errno want;
    const char *message;
  } words[] = {
      {{"qxcrsnapshot", "fs1"}, runQXCrSnapshot, 216, "Too few arguments specified.\n"},
      {{"qxdelsnapshot", "fs1"}, runQXDelSnapshot, 216, "Too few arguments specified.\n"},
      {{"qxdelsnapshot", "fs1", "s1", "s2"}, runQXDelSnapshot, E_INVAL, "Too many arguments specified.\n"},
      {{"qxrestripefs", "fs1"}, runQXRestripeFS, E_INVAL, "Too few arguments specified.\n"},
      {{"qxchfs", "fs1"}, runQXChangeFS, E_INVAL, "Too few arguments specified.\n"},
      {{"qxfsctl", "fs1"},
       [](int fd, StripeGroup *sgP, int argc, char **argv) { return runQXFsCtlCmd(fd, sgP, argc, argv, 777); }, 216,
       "Too few arguments specified.\n"},
  };
  for (const Words &w : words)
  {
    SCOPED_TRACE(w.args[0] + " with " + std::to_string(w.args.size()) + " words");
    EXPECT_EQ(call(w.run, w.args, sg), w.want);
    std::string out = tool.text();
    EXPECT_EQ(out.rfind(w.message + ("Usage: " + w.args[0] + " Device"), 0), 0u) << out;
    for (int32_t count : sg->executingPgmsCounts)
      EXPECT_EQ(count, 0);
  }
}

// The sync, quiesce, sync that the snapshot create and the suspend begin
// with: a quiesce that fails leaves the nodes it reached quiesced, so the
// caller is told to resume from the quiesce on, a failed one too.
TEST(SyncQuiesceSync, EachStepIsAnnouncedAndAFailedQuiesceCountsAsQuiesced)
{
  static Errno answers[3];
  static std::vector<std::string> calls;
  sgServices.syncFsEverywhere = [](StripeGroup *, int firstPass) {
    calls.push_back(firstPass != 0 ? "sync1" : "sync0");
    return answers[firstPass != 0 ? 0 : 2];
  };
  sgServices.quiesceOperationsEverywhere = [](StripeGroup *, int32_t id, int flags) {
    calls.push_back("quiesce " + std::to_string(id) + " " + std::to_string(flags));
    return answers[1];
  };
  const std::string sync1 = "Writing dirty data to disk\n", quiesce = "Quiescing all file system operations\n",
                    sync0 = "Writing dirty data to disk again\n";
  struct Case
  {
    Errno answers[3];
    Errno want;
    bool quiesced;
    std::string out;
    std::vector<std::string> calls;
  } cases[] = {
      {{E_IO, E_OK, E_OK}, E_IO, false, sync1 + "Unable to sync all nodes, rc=5\n", {"sync1"}},
      {{E_OK, 46, E_OK}, 46, true, sync1 + quiesce + "Unable to quiesce all nodes, rc=46\n", {"sync1", "quiesce 7 2"}},
      {{E_OK, E_OK, E_IO}, E_IO, true, sync1 + quiesce + sync0 + "Unable to sync all nodes, rc=5\n",
       {"sync1", "quiesce 7 2", "sync0"}},
      {{E_OK, E_OK, E_OK}, E_OK, true, sync1 + quiesce + sync0, {"sync1", "quiesce 7 2", "sync0"}},
  };
  Tool tool;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.out);
    memcpy(answers, c.answers, sizeof answers);
    calls.clear();
    bool quiesced = false;
    EXPECT_EQ(syncQuiesceSync(tool.peer.fd(), nullptr, 7, QuiesceInvalSnapLatest, &quiesced), c.want);
    EXPECT_EQ(quiesced, c.quiesced);
    EXPECT_EQ(tool.text(), c.out);
    EXPECT_EQ(calls, c.calls);
  }
  resetSGServices();
}

}  // namespace
