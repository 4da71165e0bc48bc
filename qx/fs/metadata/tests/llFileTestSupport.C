#include "qx/fs/metadata/tests/llFileTestSupport.h"

#include <gtest/gtest.h>

#include <new>

#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"

Errno openRecordedLLFile(StripeGroup *sgP, LLOpenFile *containerP, int inodeNum, int snapId, int recordSize,
                         const RepDiskAddr *inode0DAP, LLOpenFile **filePP)
{
  Errno err = E_OK;
  LLOpenFile *f = LLOpenFile::New(sgP, &err);
  *filePP = f;
  if (f == nullptr)
    return E_NOMEM;
  f->inodeNum = inodeNum;
  f->snapId = snapId;
  f->recordSize = recordSize;
  f->recordsPerBlock = 0;
  f->inode0FileP = containerP;
  if (inode0DAP != nullptr)
    f->llInode0DA = *inode0DAP;
  return E_OK;
}

void deleteRecordedLLFile(LLOpenFile *fileP)
{
  delete fileP;
}

Errno startMetadataFilesForTests()
{
  static const Errno result = [] {
    alignas(indBlockDesc) static char space[sizeof(indBlockDesc)];
    auto *t = reinterpret_cast<indBlockDesc *>(space);
    int off = static_cast<int>(reinterpret_cast<char *>(&t->lk) - space);
    Errno err = SharedHashTab::registerObjType(objClassIndBlock, objTypeIndBlock, off, 0);
    if (err != E_OK)
      return err;
    indBlockDesc::classInit();
    err = RevokeTab::Initialize();
    if (err != E_OK)
      return err;
    multiNode = 0;
    clusterType = 0;
    shSeg()->acceptingNewSessions = 1;
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(IndBlockHashTab), mdPermanent, muGeneral, nullptr,
                                                  "test ind table");
    if (p == nullptr)
      return E_NOMEM;
    IndBlockHashTabP = new (p) IndBlockHashTab(256);
    LLOpenFile_Init();
    return E_OK;
  }();
  return result;
}

std::vector<std::string> errLogLines;

int captureErrLogLine(int, const char *line)
{
  errLogLines.push_back(line);
  return 0;
}

int errors108()
{
  int n = 0;
  for (const std::string &l : errLogLines)
    n += l.find("Error code 108.") != std::string::npos ? 1 : 0;
  return n;
}

void placeInodeFileOnTwoDisks(StripeGroupDesc &g, int64_t inode0Sector, int diskA, int diskB)
{
  for (int k = 0; k < 2; k++)
    g.diskDataPP[k]->failureGroupId = k + 1;
  g.inode0Addr.setNULL();
  g.inode0Addr.append(DiskAddr96(static_cast<uint32_t>(diskA), inode0Sector));
  g.inode0Addr.append(DiskAddr96(static_cast<uint32_t>(diskB), inode0Sector));
  deriveDiskFigures(g);
}

void deriveDiskFigures(StripeGroupDesc &g)
{
  if (g.curFmtVersion > 900 && g.poolDataP == nullptr)
  {
    EXPECT_EQ(g.initStoragePools(8), E_OK);
  }
  EXPECT_EQ(g.calcStripeGroupParms2(0), E_OK);
}
