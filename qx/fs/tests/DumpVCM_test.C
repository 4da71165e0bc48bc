// The "vcm" dump over files bound in the open-file cache with real
// instances: an NFS instance's state lines, an instance that is not NFS
// printing nothing, the file's other instances, and the selection by
// inode number; a link that leads out of the segment ends its list.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "qx/fs/DumpVCM.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/fetch-vfs/tests/openInstanceFixture.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"

namespace {

class DumpVCMTest : public OpenInstanceBind
{
 public:
  void SetUp() override
  {
    OpenInstanceBind::SetUp();
    // The links are stored in their segment form.
    SharedSegmentSwizzledBase = static_cast<uint32_t>(FakeSegment::kBase);
    SharedSegmentSwizzledMax = static_cast<uint32_t>(FakeSegment::kToken - 1);
    setenv("TZ", "UTC", 1);
    tzset();
    savedCount = StripeGroupCfg::nStripeGroups;
    savedFirst = StripeGroupCfg::stripeGroupP[0];
    StripeGroupCfg::stripeGroupP[0] = &sg;
    StripeGroupCfg::nStripeGroups = 1;
  }
  void TearDown() override
  {
    StripeGroupCfg::stripeGroupP[0] = savedFirst;
    StripeGroupCfg::nStripeGroups = savedCount;
    for (OpenInstance *oiP : extra)
      oiP->deleteOpenInstance();
    // The state set by hand goes before the closes undo what was counted.
    endInstances([](OpenInstance *oiP) {
      oiP->flags &= static_cast<uint8_t>(~OI_IS_NFS);
      oiP->delegCookie = 0;
      oiP->oplkMode = 0;
      oiP->shareResFlags = 0;
    });
    OpenFileBind::TearDown();
  }
  // What fn printed on the debug output.
  template <class Fn>
  std::string printed(Fn fn)
  {
    FILE *f = tmpfile();
    FILE *prev = dprintfSetDumpFile(f);
    fn();
    dprintfSetDumpFile(prev);
    std::string out;
    rewind(f);
    for (int c; (c = fgetc(f)) != EOF;)
      out += static_cast<char>(c);
    fclose(f);
    return out;
  }
  static std::string hex(const void *p)
  {
    char b[32];
    snprintf(b, sizeof b, "0x%lX", reinterpret_cast<unsigned long>(p));
    return b;
  }

  int savedCount = 0;
  StripeGroup *savedFirst = nullptr;
  // Second instances of files in `made`, deleted before those.
  std::vector<OpenInstance *> extra;
};

TEST_F(DumpVCMTest, AnNfsInstanceShowsItsStateAndOthersDoNot)
{
  OpenInstance *nfsP = instance(12, 100);
  OpenInstance *otherP = instance(13, 100);
  EXPECT_EQ(printed([&] { DumpVCMInstance(otherP); }), "");
  nfsP->flags |= OI_IS_NFS;
  nfsP->delegCookie = 0x1234;
  nfsP->oplkMode = 2;
  nfsP->shareResFlags = 0x25;
  nfsP->mtime = HiResTime(1000000000, 5);
  const uint32_t record = nfsP->vinfoP;
  const std::string want = "    VCM state: \n"
                           "        mtime: 1000000000.000000005: Sun Sep  9 01:46:40 2001\n"
                           "        delegation: WRITE cookie 0x1234 rtn 0x0 \n"
                           "        share reservations: (0x25) read denyRead denyWrite \n"
                           "        ofP " + hex(nfsP->ofP.get()) + " oiP " + hex(nfsP) + " vinfoP " + hex(reinterpret_cast<void *>(static_cast<uintptr_t>(record))) + "\n";
  EXPECT_EQ(printed([&] { DumpVCMInstance(nfsP); }), want);
  // The two bits of no reservation alone are none; a read delegation.
  nfsP->shareResFlags = 0xC0;
  nfsP->oplkMode = 1;
  const std::string out = printed([&] { DumpVCMInstance(nfsP); });
  EXPECT_NE(out.find("        share reservations: (0xC0) none\n"), std::string::npos) << out;
  EXPECT_NE(out.find("        delegation: READ cookie 0x1234 "), std::string::npos) << out;
}

TEST_F(DumpVCMTest, TheDumpShowsDelegatedFilesWithTheirOtherInstances)
{
  OpenInstance *nfsP = instance(12, 100);
  OpenFile *ofP = nfsP->ofP.get();
  OpenInstance *localP = nullptr;
  ASSERT_EQ(NewOpenInstance(&localP, ofP, 0), E_OK);
  extra.push_back(localP);
  (void)instance(14, 100);
  const std::string header = std::string("Stripe group ") + sg.getFullName() + ":\n";
  // Without a delegation nothing is shown of a file.
  EXPECT_EQ(printed([] { PVXDumpVCM(-1); }), header);
  nfsP->flags |= OI_IS_NFS;
  nfsP->delegCookie = 7;
  const std::string all = printed([] { PVXDumpVCM(-1); });
  EXPECT_EQ(all.rfind(header + "    File: inode 12, key ", 0), 0u) << all;
  EXPECT_NE(all.find(", addr 0x" ), std::string::npos) << all;
  EXPECT_NE(all.find("\n    VCM state: \n"), std::string::npos) << all;
  EXPECT_NE(all.find("        other instances: 1\n            oiP " + hex(localP) + " vinfoP 0x"), std::string::npos)
      << all;
  EXPECT_EQ(all.find("inode 14"), std::string::npos) << all;
  EXPECT_EQ(printed([] { PVXDumpVCM(14); }), std::string("Inode 14, stripe group ") + sg.getFullName() + ":\n");
  EXPECT_NE(printed([] { PVXDumpVCM(12); }).find("    File: inode 12, "), std::string::npos);
  // A link off the segment is not followed.
  const uint32_t saved = localP->nextoiP.stored();
  auto *rawP = reinterpret_cast<uint32_t *>(&localP->nextoiP);
  *rawP = 0x1000;
  const std::string cut = printed([] { PVXDumpVCM(-1); });
  *rawP = saved;
  EXPECT_NE(cut.find("    instance link 0x1000 does not lead into the segment; list ended\n"), std::string::npos)
      << cut;
}

}  // namespace
