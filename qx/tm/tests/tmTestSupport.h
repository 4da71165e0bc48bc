// The token manager's containers over a segment in plain memory
// (FakeSegment): the subpools that token manager start-up creates, with
// the objects' own sizes.  The client trees' subpools take the token pool
// too: without a window on the segment, objects of the pools shared with
// the module cannot be had.
#ifndef QX_TM_TESTS_TMTESTSUPPORT_H
#define QX_TM_TESTS_TMTESTSUPPORT_H

#include <gtest/gtest.h>

#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/tm/token/BRTree.h"
#include "qx/tm/token/ClientNode.h"

class TmSegmentTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    fs.create();
    SharedSeg *segP = fs.seg();
    MemoryPool *tmP = &fs.tm();
    segP->subpools[spClientBRTree].spInit(sizeof(BRTree), "Client BRTree", tmP, muTmClientRanges);
    segP->subpools[spClientBRTreeNode].spInit(sizeof(BRTreeNode), "Client BRTreeNode", tmP,
                                              muTmClientRanges);
    segP->subpools[spServerBRTree].spInit(sizeof(BRTree), "Server BRTree", tmP, muTmByteRanges);
    segP->subpools[spServerBRTreeNode].spInit(sizeof(BRTreeNode), "Server BRTreeNode", tmP, muTmByteRanges);
    segP->subpools[spServerHolderBitmap].spInit(sizeof(HolderBitmap), "HolderBitmap", tmP, muTmBitmapSubpool);
    segP->subpools[spServerHolderList].spInit(sizeof(HolderList), "HolderList", tmP, muTmBitmapSubpool);
    segP->subpools[spServerClientObject].spInit(sizeof(ClientNode), "ClientNode", tmP, muTmTokenSubpool);
  }
  void TearDown() override { fs.destroy(); }

  int inUse(SubpoolIndex i) { return fs.seg()->subpools[i].inUse; }

  FakeSegment fs;
};

#endif
