// The cluster manager's file system records: creation, lookup, exclusive
// access and the records of every file system of the cluster (see
// SGInfo.h).
#include "qx/cfgmgr/SGInfo.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/cfgAlloc.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

// The longest line of "bxcommon getFSNames" taken.
const int FSNamesLineLen = 261;
const char DevPrefix[] = "/dev/";

}  // namespace

SGInfo::SGInfo(ClusterConfiguration *ccArg, char *nameArg, const DiskUID *idP)
    : name(nameArg), id(idP != nullptr ? *idP : DiskUID{}), cond(&ccArg->cfgMutex, SGInfoCondName),
      appointedAt(*HiResTime::neverP), failedAt(*HiResTime::neverP), ccP(ccArg)
{
}

SGInfo *SGInfo::create(ClusterConfiguration *ccP, const char *name, const DiskUID *idP)
{
  LOGASSERT_TEXT(name != nullptr && name[0] != '\0', "name != NULL && name[0] != '\\0'");
  char *copy = cfgStrdup(name);
  if (copy == nullptr)
    return nullptr;
  Errno err = E_OK;
  void *p = cfgAlloc(sizeof(SGInfo), "SGInfo", &err);
  if (p == nullptr)
  {
    cfgFree(copy);
    return nullptr;
  }
  SGInfo *sgiP = new (p) SGInfo(ccP, copy, idP);
  // The session manager's disposition table of the file system, kept only
  // where DMAPI runs.
  if (shSeg() != nullptr && shSeg()->dmapiEnable != 0)
  {
    sgiP->dispP = static_cast<dmDisp *>(cfgAlloc(sizeof(dmDisp), "dmDisp", &err));
    if (sgiP->dispP == nullptr)
    {
      destroy(sgiP);
      return nullptr;
    }
    for (dmDispEntry &e : sgiP->dispP->entry)
    {
      e.sessionId = 0;
      e.owner = NodeAddr(-1);
      e.unused = 0;
    }
  }
  return sgiP;
}

void SGInfo::destroy(SGInfo *sgiP)
{
  char *name = sgiP->name;
  if (sgiP->dispP != nullptr)
    cfgFree(sgiP->dispP);
  sgiP->~SGInfo();
  cfgFree(sgiP);
  cfgFree(name);
}

void SGInfo::acquireAccessM()
{
  LOGASSERT_TEXT(sgiHold >= 1, "sgiHold >= 1");
  while (exAccess)
    (void)cond.wait(WaitSGInfoAccess, "waiting for SGInfo access");
  LOGASSERT_TEXT(exHolderP == nullptr, "exHolderP == NULL");
  exAccess = 1;
  exHolderP = Thread::currentThP();
}

void SGInfo::releseAccessM()
{
  LOGASSERT_TEXT(exAccess, "exAccess");
  LOGASSERT_TEXT(exHolderP == Thread::currentThP(), "exHolderP == Thread::currentThP()");
  LOGASSERT_TEXT(sgiHold >= 1, "sgiHold >= 1");
  exAccess = 0;
  exHolderP = nullptr;
  cond.broadcast(E_OK);
}

void SGInfo::completeMove(Errno result)
{
  ccP->cfgMutex.acquire();
  migrateState = mrsComplete;
  migrateResult = result;
  cond.broadcast(E_OK);
  ccP->cfgMutex.release();
}

// ---- The list of the configuration

SGInfo *ClusterConfiguration::findSGInfo(const char *name, const DiskUID *idP, bool create)
{
  LOGASSERT_TEXT(cfgMutex.isLockedByCaller(), "cfgMutex.isLockedByCaller()");
  LOGASSERT_TEXT(isCfgMgr(), "isCfgMgr()");
  if (name == nullptr)
    LOGASSERT_TEXT(idP != nullptr, "sgIdP != __null");
  SGInfo **tailP = &sgiListP;
  for (SGInfo *p = sgiListP; p != nullptr; tailP = &p->next, p = p->next)
  {
    if (p->migrateResult == E_SGINFO_GONE)
      continue;
    if (name != nullptr ? strcmp(p->name, name) == 0
                        : p->id.word[0] == idP->word[0] && p->id.word[1] == idP->word[1])
      return p;
  }
  if (!create || name == nullptr)
    return nullptr;
  SGInfo *p = SGInfo::create(this, name, idP);
  if (p == nullptr)
    return nullptr;
  *tailP = p;
  p->sgiHold = 1;
  sgiCount++;
  return p;
}

Errno ClusterConfiguration::acquireSGInfo(const char *name, const DiskUID *idP, bool create, SGInfo **sgiPP,
                                          bool noWait)
{
  LOGASSERT_TEXT(this == myClusterCfg(), "this == myClusterCfg");
  *sgiPP = nullptr;
  cfgMutex.acquire();
  while (isCfgMgr() && takeoverPending && !noWait)
    (void)cfgCond.wait(WaitCCTakeover, "waiting for cc takeover");
  if (!isCfgMgr())
  {
    cfgMutex.release();
    return E_NOT_MANAGER;
  }
  SGInfo *p = findSGInfo(name, idP, create);
  if (p == nullptr)
  {
    cfgMutex.release();
    return create ? E_NOMEM : E_NOENT;
  }
  p->sgiHold++;
  p->acquireAccessM();
  if (!isCfgMgr())
  {
    p->releseAccessM();
    dropSGInfoUse_m(p);
    cfgMutex.release();
    return E_NOT_MANAGER;
  }
  pendingOps++;
  cfgMutex.release();
  *sgiPP = p;
  return E_OK;
}

void ClusterConfiguration::dropSGInfoUse_m(SGInfo *sgiP)
{
  if (--sgiP->sgiHold > 0)
    return;
  delSGInfo(sgiP);
  SGInfo::destroy(sgiP);
}

void ClusterConfiguration::releaseSGInfo(SGInfo *sgiP)
{
  cfgMutex.acquire();
  sgiP->releseAccessM();
  dropSGInfoUse_m(sgiP);
  LOGASSERT_TEXT(pendingOps > 0, "pendingOps > 0");
  if (--pendingOps == 0)
    cfgCond.broadcast(E_OK);
  cfgMutex.release();
}

void ClusterConfiguration::delSGInfo(SGInfo *sgiP)
{
  LOGASSERT_TEXT(sgiP != nullptr, "sgiP != NULL");
  for (SGInfo **pp = &sgiListP; *pp != nullptr; pp = &(*pp)->next)
    if (*pp == sgiP)
    {
      *pp = sgiP->next;
      sgiP->next = nullptr;
      sgiCount--;
      return;
    }
}

void ClusterConfiguration::dropAllSGInfo_m()
{
  while (sgiListP != nullptr)
  {
    SGInfo *p = sgiListP;
    sgiListP = p->next;
    p->next = nullptr;
    sgiCount--;
    // The list's use; a record in use goes with its last release.
    if (--p->sgiHold == 0)
      SGInfo::destroy(p);
  }
}

void ClusterConfiguration::fillSGInfo()
{
  LOGASSERT_TEXT(cfgMutex.isLockedByCaller(), "cfgMutex.isLockedByCaller()");
  char cmd[256];
  snprintf(cmd, sizeof cmd, "%s/bin/bxcommon getFSNames 2>/dev/null", kovaInstallDir);
  int pid = 0;
  FILE *fp = SCN.pipeOpen(cmd, "r", &pid);
  if (fp == nullptr)
    return;
  char line[FSNamesLineLen + 2];
  while (fgets(line, sizeof line, fp) != nullptr)
  {
    // A line longer than a name can be names nothing: its rest is read
    // past, never taken for a line of its own.
    if (strchr(line, '\n') == nullptr && !feof(fp))
    {
      int c;
      while ((c = fgetc(fp)) != EOF && c != '\n')
        ;
      continue;
    }
    line[strcspn(line, "\n")] = '\0';
    if (strncmp(line, DevPrefix, sizeof DevPrefix - 1) != 0 || line[sizeof DevPrefix - 1] == '\0')
      continue;
    if (findSGInfo(line + sizeof DevPrefix - 1, nullptr, true) == nullptr)
      break;
  }
  (void)SCN.pipeClose(fp, pid);
}
