// The registry of metadata block checks (BlockCheck.h).  Types register at
// start-up, before any file system is mounted; the readers look the
// table up without a lock, and the counts are atomic.
#include "qx/fs/BlockCheck.h"

#include <stdio.h>

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fsDiskAddr.h"

namespace {

BlockCheck checks[nBlockCheckTypes];
bool registered[nBlockCheckTypes];
uint64_t refused[nBlockCheckTypes];

// The aliases: a few record checks beside their types' block checks.
const int MaxAliases = 16;
struct Alias
{
  BlockReadCheck readCheck;
  BlockCheckType type;
};
Alias aliases[MaxAliases];
int nAliases = 0;

bool inRange(int type)
{
  return type > bcOther && type < nBlockCheckTypes;
}

}  // namespace

void registerBlockCheck(BlockCheckType type, const BlockCheck &check)
{
  LOGASSERT_TEXT(inRange(type), "type > bcOther && type < nBlockCheckTypes");
  LOGASSERT_TEXT(check.name != nullptr && check.readCheck != nullptr, "check.name && check.readCheck");
  checks[type] = check;
  __atomic_store_n(&registered[type], true, __ATOMIC_RELEASE);
}

void registerBlockReadAlias(BlockCheckType type, BlockReadCheck readCheck)
{
  LOGASSERT_TEXT(inRange(type) && readCheck != nullptr, "inRange(type) && readCheck");
  const int n = __atomic_load_n(&nAliases, __ATOMIC_ACQUIRE);
  for (int i = 0; i < n; i++)
    if (aliases[i].readCheck == readCheck)
    {
      aliases[i].type = type;
      return;
    }
  LOGASSERT_TEXT(n < MaxAliases, "nAliases < MaxAliases");
  aliases[n] = {readCheck, type};
  __atomic_store_n(&nAliases, n + 1, __ATOMIC_RELEASE);
}

const BlockCheck *blockCheckOf(int type)
{
  if (!inRange(type) || !__atomic_load_n(&registered[type], __ATOMIC_ACQUIRE))
    return nullptr;
  return &checks[type];
}

const char *blockCheckName(int type)
{
  const BlockCheck *c = blockCheckOf(type);
  return c != nullptr ? c->name : "other";
}

BlockCheckType blockCheckTypeOf(BlockReadCheck readCheck)
{
  if (readCheck == nullptr)
    return bcOther;
  for (int t = bcOther + 1; t < nBlockCheckTypes; t++)
  {
    const BlockCheck *c = blockCheckOf(t);
    if (c != nullptr && c->readCheck == readCheck)
      return static_cast<BlockCheckType>(t);
  }
  const int n = __atomic_load_n(&nAliases, __ATOMIC_ACQUIRE);
  for (int i = 0; i < n; i++)
    if (aliases[i].readCheck == readCheck)
      return aliases[i].type;
  return bcOther;
}

Errno blockCheckThrough(char *dataP, void *callP)
{
  const auto *c = static_cast<const BlockCheckCall *>(callP);
  return c->check(dataP, c->argP);
}

BlockCheckType blockCheckTypeOfCall(BlockCheckRoutine routine, const void *argP)
{
  if (routine != blockCheckThrough || argP == nullptr)
    return bcOther;
  const auto *c = static_cast<const BlockCheckCall *>(argP);
  // A call made for a type names it; one made for a check alone is named
  // by the type that registered the check.
  return inRange(c->type) ? c->type : blockCheckTypeOf(c->check);
}

int blockCheckKindOfCall(BlockCheckRoutine routine, const void *argP)
{
  const BlockCheck *c = blockCheckOf(blockCheckTypeOfCall(routine, argP));
  if (c == nullptr)
    return 0;
  const auto *callP = static_cast<const BlockCheckCall *>(argP);
  return c->readCheck == callP->check ? c->errKind : 0;
}

void blockCheckRefused(int type, const char *volume, const DiskAddr96 &da, bool isWrite)
{
  const int t = inRange(type) ? type : bcOther;
  __atomic_add_fetch(&refused[t], 1, __ATOMIC_RELAXED);
  char where[64];
  if (da.isMarker() || da.toString(where, static_cast<int>(sizeof where)) <= 0)
    snprintf(where, sizeof where, "%s", "no address");
  (void)consprintf(stderr, "File system %s: %s %s at %s refused by its check.\n",
                   volume != nullptr ? volume : "", blockCheckName(t), isWrite ? "to be written" : "read", where);
}

uint64_t blockChecksRefused(int type)
{
  return __atomic_load_n(&refused[inRange(type) ? type : bcOther], __ATOMIC_RELAXED);
}

Errno runBlockWriteCheck(int type, char *dataP, void *argP, const char *volume, const DiskAddr96 &da)
{
  const BlockCheck *c = blockCheckOf(type);
  if (c == nullptr || c->writeCheck == nullptr)
    return E_OK;
  Errno err = c->writeCheck(dataP, argP);
  if (err == E_OK)
    return E_OK;
  blockCheckRefused(type, volume, da, true);
  return E_VALIDATE;
}
