// The daemon-side close of open instances of files in the open-file cache:
// the close's work on the instance is asked with the close flags, and the
// instance is deleted whatever that work answered.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "qx/fs/OpenInstance.h"
#include "qx/fs/tests/openFileBindFixture.h"
#include "qx/fs/xvfsHandlers.h"
#include "qx/fs/xvfsCalls.h"

namespace {

struct CloseCall
{
  OpenInstance *oiP;
  int flags;
  uint32_t quick;
};
std::vector<CloseCall> closeCalls;
Errno closeAnswer = E_OK;

class XVFSClose : public OpenFileBind
{
 public:
  void SetUp() override
  {
    OpenFileBind::SetUp();
    sg.sgDesc.inodeSize = 512;
    closeCalls.clear();
    closeAnswer = E_OK;
    // The module pairs every new instance with a record of its own.
    earlier = fakeTransport.handler;
    fakeTransport.handler = [this](const FakeCall &c) -> int {
      if (c.cmd != 72)
        return earlier ? earlier(c) : 0;
      auto *oiP = reinterpret_cast<OpenInstance *>(static_cast<uintptr_t>(c.arg));
      oiP->vinfoP = 0xE0000000u + 64u * static_cast<uint32_t>(++records);
      return 0;
    };
    xvfsCalls.closeInst = [](OpenInstance *oiP, int flags, uint32_t quick) {
      closeCalls.push_back({oiP, flags, quick});
      return closeAnswer;
    };
  }
  void TearDown() override
  {
    resetXVFSCalls();
    fakeTransport.handler = earlier;
    GlobalFS *gP = g();
    while (OpenInstance *oiP = gP->freeOpenInstP.get())
    {
      gP->freeOpenInstP = oiP->nextoiP.get();
      delete oiP;
    }
    OpenFileBind::TearDown();
  }
  OpenInstance *open(OpenFile *ofP)
  {
    OpenInstance *oiP = nullptr;
    EXPECT_EQ(NewOpenInstance(&oiP, ofP, 0), E_OK);
    return oiP;
  }

  std::function<int(const FakeCall &)> earlier;
  uint32_t records = 0;
};

TEST_F(XVFSClose, AnInstanceIsClosedWithItsFlagsAndDeletedWhateverTheCloseAnswered)
{
  OpenFile *ofP = bind(500);
  OpenInstance *writer = open(ofP);
  OpenInstance *reader = open(ofP);
  ASSERT_EQ(ofP->openInstCount, 2);
  int usesBefore = sg.useCount;

  struct Case
  {
    OpenInstance *oiP;
    int flags;
    Errno answer;
    int32_t instancesAfter;
  } cases[] = {{writer, 0x2 | 0x400, E_OK, 1}, {reader, 0x1, 16, 0}};
  for (const Case &c : cases)
  {
    closeAnswer = c.answer;
    closeCalls.clear();
    EXPECT_EQ(PVXClose(c.oiP, c.flags), c.answer);
    ASSERT_EQ(closeCalls.size(), 1u);
    EXPECT_EQ(closeCalls[0].oiP, c.oiP);
    EXPECT_EQ(closeCalls[0].flags, c.flags);
    EXPECT_EQ(closeCalls[0].quick, 0u);
    EXPECT_EQ(ofP->openInstCount, c.instancesAfter);
    EXPECT_EQ(sg.useCount, usesBefore);  // the close's use ended
  }
  unbind(ofP, false);
}

}  // namespace
