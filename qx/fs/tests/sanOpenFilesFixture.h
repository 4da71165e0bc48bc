// The fixture of the SAN service's daemon tests over files in the
// open-file cache: the file system's SAN controller, open instances paired
// with records as the module pairs them, and files whose metanode state
// holds a grant (with the open the state keeps).  Every state left is
// cleared and every file unbound at the end.
#ifndef QX_FS_TESTS_SANOPENFILESFIXTURE_H
#define QX_FS_TESTS_SANOPENFILESFIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/tests/openFileBindFixture.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/tests/fakeTransport.h"

namespace {

class SanOpenFiles : public OpenFileBind
{
 public:
  void SetUp() override
  {
    OpenFileBind::SetUp();
    sg.sgDesc.inodeSize = 512;
    ASSERT_EQ(sg.startFluxarMdc(), E_OK);
    // The module pairs every new open instance with a record of its own.
    earlier = fakeTransport.setHandler([this](const FakeCall &c) -> int {
      if (c.cmd != 72)
        return earlier ? earlier(c) : 0;
      auto *oiP = reinterpret_cast<OpenInstance *>(static_cast<uintptr_t>(c.arg));
      oiP->vinfoP = 0xE0000000u + 64u * static_cast<uint32_t>(++records);
      return 0;
    });
  }
  void TearDown() override
  {
    for (OpenFile *fP : files)
    {
      if (fP->lockSanMNodeState() == E_OK)
      {
        fP->sanMNOFStateP.get()->sanMNStatePin = 0;
        fP->doSanClearMNState();
      }
      fP->unlockSanMNodeState();
    }
    for (OpenFile *fP : files)
      unbind(fP, false);
    destroyFluxarMdc(&sg);
    GlobalFS *gP = gblFS();
    while (OpenInstance *oiP = gP->freeOpenInstP.get())
    {
      gP->freeOpenInstP = oiP->nextoiP.get();
      delete oiP;
    }
    (void)fakeTransport.setHandler(earlier);
    OpenFileBind::TearDown();
  }
  // A bound file the fixture unbinds at the end.
  OpenFile *file(int ino)
  {
    OpenFile *fP = bind(ino);
    files.push_back(fP);
    return fP;
  }
  // A file whose metanode state holds a grant until `lease`; still pinned
  // by its set-up when `pinned`.
  OpenFile *holder(int ino, HiResTime lease, bool pinned)
  {
    OpenFile *fP = file(ino);
    EXPECT_EQ(sanSetupMnodeState(fP), E_OK);
    EXPECT_EQ(sanUpdateMnodeState(fP, lease, 1), E_OK);
    if (!pinned)
      sanUnpinMnodeState(fP, false);
    return fP;
  }
  FluxarMNodeState *stateOf(OpenFile *fP)
  {
    fP->mutex.acquire();
    FluxarMNodeState *sP = fP->sanMNOFStateP.get();
    fP->mutex.release();
    return sP;
  }
  int metanodeInstances() { return sg.sanMdcConfigP.get()->sanMNInstListP->count(); }

  std::vector<OpenFile *> files;
  std::function<int(const FakeCall &)> earlier;
  int records = 0;
};

}  // namespace

#endif
