#include "qx/stripe/ParsedDiskDescEntry.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/textParse.h"
#include "qx/disk/Disk.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"

namespace {

const unsigned HOOK_DISKDESC_ENTRY = 0x305C3401;
const unsigned HOOK_DISKDESC_RESULT = 0x305C3402;
const int kSet = 2;  // the catalogue set of the descriptor messages
const Errno kOutOfRange = 34;  // ERANGE

// One numeric field: its value, or the field's message (out of range or
// invalid) and the check's result.
Errno numberField(int client, const char *value, const char *disk, int min, int max, int *outP,
                  int rangeMsg, const char *rangeText, int invalidMsg, const char *invalidText)
{
  Errno err = validate_and_cvt_int(client, nullptr, value, outP, 0, 1, min, max, 0);
  if (err == kOutOfRange)
    (void)eprintf(client, kSet, rangeMsg, rangeText, value, disk, min, max);
  else if (err != E_OK)
    (void)eprintf(client, kSet, invalidMsg, invalidText, value, disk);
  return err;
}

Errno failureGroupField(int client, const char *value, const char *disk, int *outP)
{
  return numberField(client, value, disk, -1, INT_MAX, outP, 8,
                     "Value '%s' for the 'failure group' option for disk '%s' is out of range.  "
                     "Valid values are %d through %d.\n",
                     9, "Value '%s' for the 'failure group' option for disk '%s' is invalid.\n");
}

const char *poolName(StripeGroup *sgP, int poolId)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  for (int i = 0; d.poolDataP != nullptr && i < d.maxSGPoolItems; i++)
    if (d.poolDataP[i].poolStatus != PoolNotInUse && d.poolDataP[i].poolId == poolId)
      return d.poolDataP[i].poolNameP != nullptr ? d.poolDataP[i].poolNameP : "";
  return "";
}

// The index of the file system's disk of that name, skipping slots not in
// use or whose references are being removed; -1 when there is none.
int findDisk(StripeGroup *sgP, const char *name)
{
  if (sgP == nullptr)
    return -1;
  for (int i = 0; i < sgP->sgDesc.nDiskDataItems; i++)
  {
    const SGDiskData *rec = sgP->sgDesc.getDiskData(i + 1);
    Disk *d = sgP->getDisk(i);
    if (rec != nullptr && d != nullptr && rec->status != NotInUse && rec->status != ReferencesBeingRemoved &&
        strcmp(d->getName(), name) == 0)
      return i;
  }
  return -1;
}

const char *orNull(const char *s)
{
  return s != nullptr ? s : "NULL";
}

}  // namespace

ParsedDiskDescEntry::ParsedDiskDescEntry(int client, int position, StripeGroup *sgP,
                                         const char *text, bool mustNotExist, bool mustExist,
                                         Errno *errP, int format)
  : entryText(text)
{
  TRACE_X(TRACE_disk, 1, HOOK_DISKDESC_ENTRY, "ParsedDiskDescEntry entry %d '%s'", position,
          orNull(text));
  LOGASSERT_TEXT(format == QX_DISK_DESCRIPTOR || format == BX_DISK_DESCRIPTOR,
                 "diskDescFormat == QX_DISK_DESCRIPTOR || diskDescFormat == BX_DISK_DESCRIPTOR");
  Errno err = parse(client, position, sgP, mustNotExist, mustExist, format);
  TRACE_X(TRACE_disk, 1, HOOK_DISKDESC_RESULT,
          "ParsedDiskDescEntry name %s type %s size %d fg %d data %d meta %d pool %s, err %d",
          orNull(diskName), orNull(driverType), sectorSize, failureGroup, hasData, hasMetadata,
          orNull(storagePool), static_cast<int>(err));
  *errP = err;
}

ParsedDiskDescEntry::~ParsedDiskDescEntry()
{
  delete[] copy;
}

Errno ParsedDiskDescEntry::parse(int client, int position, StripeGroup *sgP, bool mustNotExist,
                                 bool mustExist, int format)
{
  const char *text = entryText != nullptr ? entryText : "";
  size_t len = strlen(text);
  copy = new char[len + 1];
  memcpy(copy, text, len + 1);
  if (copy[0] == '\0' || copy[0] == ':')
  {
    (void)eprintf(client, kSet, 1, "Disk name missing from disk descriptor list entry %d.\n", position + 1);
    return E_INVAL;
  }
  char *f[MaxDiskDescFields + 1];
  int n = parseList(copy, ':', MaxDiskDescFields + 1, f);
  if (n > MaxDiskDescFields)
  {
    (void)eprintf(client, kSet, 2, "Too many items in disk descriptor list entry %d.\n", position + 1);
    return E_INVAL;
  }
  diskName = bypassDevPrefix(f[0]);
  auto given = [&](int field) { return n >= field && f[field - 1][0] != '\0'; };

  if (mustExist)
  {
    diskIndex = findDisk(sgP, diskName);
    const SGDiskData *d = diskIndex >= 0 ? sgP->sgDesc.getDiskData(diskIndex + 1) : nullptr;
    if (d == nullptr)
    {
      diskIndex = -1;
      (void)printCLEM(client, CLEM_BAD_DISK, diskName);
      return E_INVAL;
    }
    driverType = d->driverTypeP;
    sectorSize = d->pSectorSize;
    failureGroup = d->failureGroupId;
    hasMetadata = d->holdsMetadata;
    hasData = d->holdsData;
    storagePool = poolName(sgP, d->storagePoolId);
  }

  Errno err = E_OK;
  if (format == QX_DISK_DESCRIPTOR && n >= 2)
  {
    if (given(2))
      driverType = f[1];
    if (given(3))
    {
      err = numberField(client, f[2], diskName, 512, 8192, &sectorSize, 6,
                        "Value '%s' for the 'sector size' option for disk '%s' is out of range.  "
                        "Valid values are %d through %d.\n",
                        7, "Value '%s' for the 'sector size' option for disk '%s' is invalid.\n");
      if (err != E_OK)
        return err;
      if (sectorSize % 512 != 0)
      {
        (void)eprintf(client, kSet, 3,
                "Value '%s' for the 'sector size' option for disk '%s' is not a multiple of %d.\n",
                f[2], diskName, 512);
        return E_INVAL;
      }
    }
    if (given(4) && (err = failureGroupField(client, f[3], diskName, &failureGroup)) != E_OK)
      return err;
    if (given(5) &&
        (err = numberField(client, f[4], diskName, 0, 1, &hasMetadata, 10,
                           "Value '%s' for the 'has metadata' option for disk '%s' is out of range.  "
                           "Valid values are %d through %d.\n",
                           11, "Value '%s' for the 'has metadata' option for disk '%s' is invalid.\n")) != E_OK)
      return err;
    if (given(6) &&
        (err = numberField(client, f[5], diskName, 0, 1, &hasData, 12,
                           "Value '%s' for the 'has data' option for disk '%s' is out of range.  "
                           "Valid values are %d through %d.\n",
                           13, "Value '%s' for the 'has data' option for disk '%s' is invalid.\n")) != E_OK)
      return err;
  }
  else if (format == BX_DISK_DESCRIPTOR && n >= 4)
  {
    if (given(4))
    {
      static const struct
      {
        const char *name;
        int meta, data;
      } usages[] = {{"dataAndMetadata", 1, 1}, {"dataOnly", 0, 1}, {"metaDataOnly", 1, 0}, {"descOnly", 0, 0}};
      int found = -1;
      if (validate_and_cvt_str_choice(client, nullptr, f[3], &found, usages[0].name, usages[1].name,
                                      usages[2].name, usages[3].name, nullptr) != E_OK)
        return E_INVAL;
      hasMetadata = usages[found].meta;
      hasData = usages[found].data;
    }
    if (given(5) && (err = failureGroupField(client, f[4], diskName, &failureGroup)) != E_OK)
      return err;
  }
  if (given(7))
  {
    if (sgP == nullptr || sgP->sgDesc.curFmtVersion < 901)
    {
      (void)eprintf(client, kSet, 17,
              "Disk '%s' is not allowed to create storage pool '%s'.\n"
              "Storage pools have not been enabled for file system '%s'.\n",
              diskName, f[6], sgP != nullptr ? sgP->getFullName() : "");
      return E_INVAL;
    }
    storagePool = f[6];
  }
  if (mustNotExist && findDisk(sgP, diskName) >= 0)
  {
    (void)eprintf(client, kSet, 5, "Disk name %s already in file system.\n", diskName);
    return E_INVAL;
  }
  if (driverType == nullptr)
    driverType = nsdClientOps.nsdLookup(diskName) ? "nsd" : "disk";
  return E_OK;
}

ParsedDiskDescEntryList::ParsedDiskDescEntryList(Errno *errP)
{
  entries = new ParsedDiskDescEntry *[MaxDisksPerList];
  *errP = E_OK;
}

ParsedDiskDescEntryList::~ParsedDiskDescEntryList()
{
  for (int i = 0; i < count; i++)
    delete entries[i];
  delete[] entries;
}

void ParsedDiskDescEntryList::addtoList(int client, ParsedDiskDescEntry *entryP, Errno *errP)
{
  for (int i = 0; i < count; i++)
    if (strcmp(entries[i]->diskName, entryP->diskName) == 0)
    {
      (void)eprintf(client, kSet, 4, "Disk name %s appears more than once.\n", entryP->diskName);
      *errP = E_INVAL;
      return;
    }
  if (count >= MaxDisksPerList)
  {
    (void)eprintf(client, kSet, 16, "Too many disks specified for file system. maximum = %d\n", MaxDisksPerList);
    *errP = E_INVAL;
    return;
  }
  entries[count++] = entryP;
  *errP = E_OK;
}
