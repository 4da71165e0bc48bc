// The quota file records (see QuotaRecord.h).  This file alone computes
// their checksums.
#include "qx/fs/quota/QuotaRecord.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/inodcksm.h"
#include "qx/tasking/Trace.h"

namespace {

const char *const FileNames[MAXQUOTAS] = {"user.quota", "group.quota", "fileset.quota"};
const char *const TypeLabels[MAXQUOTAS] = {"USRQUOTA", "GRPQUOTA", "FILESETQUOTA"};
const size_t ChecksumOffset = offsetof(DiskQuotaInfo, checksum);

void put64(char *out, size_t offset, int64_t v)
{
  StoreBe64(out + offset, static_cast<uint64_t>(v));
}

int64_t get64(const char *disk, size_t offset)
{
  return static_cast<int64_t>(LoadBe64(disk + offset));
}

const char *verdict(const char *disk)
{
  uint32_t stored = LoadBe32(disk + ChecksumOffset);
  if (stored == quotaRecordChecksum(disk, true) || stored == quotaRecordChecksum(disk, false))
    return "Valid";
  return stored == QuotaChecksumSeed ? "Magic" : "Invalid";
}

}  // namespace

const char *quotaFileName(int type)
{
  return type >= 0 && type < MAXQUOTAS ? FileNames[type] : nullptr;
}

const char *quotaTypeLabel(int type)
{
  return type >= 0 && type < MAXQUOTAS ? TypeLabels[type] : "INVALID";
}

const char *quotaEntryTypeText(uint32_t entryType)
{
  switch (entryType)
  {
    case RESERVED_ENTRY:
      return "i";
    case ROOT_ENTRY_DEFAULT_ON:
      return "default on";
    case ROOT_ENTRY_DEFAULT_OFF:
      return "default off";
    case DEFAULT_ENTRY:
      return "d";
    case EXPLICIT_ENTRY:
      return "e";
    case 16:
      return "N/A";
    default:
      return "?";
  }
}

uint32_t quotaRecordChecksum(const char *disk, bool currentForm)
{
  uint32_t sum = QuotaChecksumSeed;
  for (size_t at = 0; at < QuotaRecordSize; at += 4)
  {
    if (at == ChecksumOffset)
      continue;
    uint32_t w = LoadBe32(disk + at);
    sum += currentForm ? w : ByteSwap32(w);
  }
  return sum;
}

void encodeQuotaRecord(const DiskQuotaInfo &rec, int formatVersion, char *out)
{
  memset(out, 0, QuotaRecordSize);
  StoreBe32(out + offsetof(DiskQuotaInfo, quotaId), rec.quotaId);
  put64(out, offsetof(DiskQuotaInfo, blockHardLimit), rec.blockHardLimit);
  put64(out, offsetof(DiskQuotaInfo, blockSoftLimit), rec.blockSoftLimit);
  put64(out, offsetof(DiskQuotaInfo, blockUsage), rec.blockUsage);
  put64(out, offsetof(DiskQuotaInfo, blockInDoubt), rec.blockInDoubt);
  put64(out, offsetof(DiskQuotaInfo, inodeHardLimit), rec.inodeHardLimit);
  put64(out, offsetof(DiskQuotaInfo, inodeSoftLimit), rec.inodeSoftLimit);
  put64(out, offsetof(DiskQuotaInfo, inodeUsage), rec.inodeUsage);
  put64(out, offsetof(DiskQuotaInfo, inodeInDoubt), rec.inodeInDoubt);
  StoreBe32(out + offsetof(DiskQuotaInfo, blockGraceTime), rec.blockGraceTime);
  StoreBe32(out + offsetof(DiskQuotaInfo, inodeGraceTime), rec.inodeGraceTime);
  StoreBe32(out + offsetof(DiskQuotaInfo, flags), rec.flags);
  StoreBe32(out + offsetof(DiskQuotaInfo, entryType), rec.entryType);
  bool current = formatVersion > QuotaOldChecksumVersion;
  StoreBe32(out + ChecksumOffset, quotaRecordChecksum(out, current));
}

Errno checkQuotaRecord(const char *disk)
{
  uint32_t stored = LoadBe32(disk + ChecksumOffset);
  if (stored == quotaRecordChecksum(disk, true) || stored == quotaRecordChecksum(disk, false))
    return E_OK;
  static const char Zero[QuotaRecordSize] = {};
  if (memcmp(disk, Zero, QuotaRecordSize) == 0)
    return E_OK;
  traceQuotaRecord(disk, true);
  return E_VALIDATE;
}

Errno quotaRecordReadCheck(const char *disk, void *)
{
  return checkQuotaRecord(disk);
}

void quotaRecordClassInit()
{
  registerBlockCheck(bcQuotaRecord, {"quota record", vkOther, quotaRecordReadCheck, nullptr});
}

DiskQuotaInfo decodeQuotaRecord(const char *disk)
{
  DiskQuotaInfo r;
  r.quotaId = LoadBe32(disk + offsetof(DiskQuotaInfo, quotaId));
  r.checksum = LoadBe32(disk + ChecksumOffset);
  r.blockHardLimit = get64(disk, offsetof(DiskQuotaInfo, blockHardLimit));
  r.blockSoftLimit = get64(disk, offsetof(DiskQuotaInfo, blockSoftLimit));
  r.blockUsage = get64(disk, offsetof(DiskQuotaInfo, blockUsage));
  r.blockInDoubt = get64(disk, offsetof(DiskQuotaInfo, blockInDoubt));
  r.inodeHardLimit = get64(disk, offsetof(DiskQuotaInfo, inodeHardLimit));
  r.inodeSoftLimit = get64(disk, offsetof(DiskQuotaInfo, inodeSoftLimit));
  r.inodeUsage = get64(disk, offsetof(DiskQuotaInfo, inodeUsage));
  r.inodeInDoubt = get64(disk, offsetof(DiskQuotaInfo, inodeInDoubt));
  r.blockGraceTime = LoadBe32(disk + offsetof(DiskQuotaInfo, blockGraceTime));
  r.inodeGraceTime = LoadBe32(disk + offsetof(DiskQuotaInfo, inodeGraceTime));
  r.flags = LoadBe32(disk + offsetof(DiskQuotaInfo, flags));
  r.entryType = LoadBe32(disk + offsetof(DiskQuotaInfo, entryType));
  for (int i = 0; i < 10; i++)
    r.reserved[i] = LoadBe32(disk + offsetof(DiskQuotaInfo, reserved) + 4 * static_cast<size_t>(i));
  return r;
}

void traceQuotaRecord(const char *disk, bool full)
{
  if (!traceEnabled(TRACE_quota, 1))
    return;
  DiskQuotaInfo r = decodeQuotaRecord(disk);
  TRACE_X(TRACE_quota, 1, 0x51524301, "quota record id %u checksum 0x%08X %s (current 0x%08X old 0x%08X)",
          r.quotaId, r.checksum, verdict(disk), quotaRecordChecksum(disk, true), quotaRecordChecksum(disk, false));
  TRACE_X(TRACE_quota, 1, 0x51524302, "  blocks HL %lld SL %lld U %lld D %lld G %u",
          static_cast<long long>(r.blockHardLimit), static_cast<long long>(r.blockSoftLimit),
          static_cast<long long>(r.blockUsage), static_cast<long long>(r.blockInDoubt), r.blockGraceTime);
  TRACE_X(TRACE_quota, 1, 0x51524303, "  inodes HL %lld SL %lld U %lld D %lld G %u",
          static_cast<long long>(r.inodeHardLimit), static_cast<long long>(r.inodeSoftLimit),
          static_cast<long long>(r.inodeUsage), static_cast<long long>(r.inodeInDoubt), r.inodeGraceTime);
  TRACE_X(TRACE_quota, 1, 0x51524304, "  flags 0x%08X %s%s%s%s EntryType 0x%08X %s", r.flags,
          (r.flags & QUOTA_FLAG_OFF) ? " QuotaOn" : "", (r.flags & QUOTA_FLAG_MODIFIED) ? " Modified" : "",
          (r.flags & QUOTA_FLAG_RESERVED) ? " Unused" : "", (r.flags & QUOTA_FLAG_DEFAULT_ON) ? " DefaultQuotaOn" : "",
          r.entryType,
          r.entryType == RESERVED_ENTRY           ? "Initial"
          : r.entryType == ROOT_ENTRY_DEFAULT_ON  ? "Root: default On"
          : r.entryType == ROOT_ENTRY_DEFAULT_OFF ? "Root: default off"
          : r.entryType == DEFAULT_ENTRY          ? "Default"
          : r.entryType == EXPLICIT_ENTRY         ? "Explicit"
                                                  : "Unknown");
  if (full)
    TRACE_X(TRACE_quota, 1, 0x51524305, "  reserved %08X %08X %08X %08X %08X %08X %08X %08X %08X %08X",
            r.reserved[0], r.reserved[1], r.reserved[2], r.reserved[3], r.reserved[4], r.reserved[5],
            r.reserved[6], r.reserved[7], r.reserved[8], r.reserved[9]);
}
