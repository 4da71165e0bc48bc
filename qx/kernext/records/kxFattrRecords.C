// The file-control records' encoding and the checks of their numbers
// (see kxFattrRecords.h).
#include "qx/kernext/records/kxFattrRecords.h"

#include <stdint.h>

#include "qx/classes/basic/Checksum.h"

namespace {

const int kEPERM = 1;
const int kAllowed = 0;
const int kEXDEV_STRIPE = 33;  // another file system's restore identity
const int kEDOM_SNAP = 34;     // a snapshot newer than the file system's
const int kEINVAL = 22;
const int kBadSnapIdentity = 190;
const int kNewerFormat = 236;

void putBe32(uint8_t *p, uint32_t v)
{
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void putBe64(uint8_t *p, uint64_t v)
{
  putBe32(p, static_cast<uint32_t>(v >> 32));
  putBe32(p + 4, static_cast<uint32_t>(v));
}

uint32_t getBe32(const uint8_t *p)
{
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint64_t getBe64(const uint8_t *p)
{
  return (static_cast<uint64_t>(getBe32(p)) << 32) | getBe32(p + 4);
}

// Byte offsets of the identity's fields.
enum : size_t
{
  kIdMagic = 0,
  kIdVersion = 4,
  kIdSnapId = 8,
  kIdResSnapId = 16,
  kIdSgUid = 24,
  kIdResStripeId = 32,
  kIdSnapTime = 40,
};
static_assert(kIdSnapTime + 8 == kFsSnapIdBytes);

void copy8(uint8_t *to, const uint8_t *from)
{
  for (int i = 0; i < 8; i++)
    to[i] = from[i];
}

bool equal8(const uint8_t *a, const uint8_t *b)
{
  for (int i = 0; i < 8; i++)
    if (a[i] != b[i])
      return false;
  return true;
}

}  // namespace

void encodeFsSnapId(const FsSnapId &id, uint8_t *outP)
{
  putBe32(outP + kIdMagic, id.magic);
  putBe32(outP + kIdVersion, id.formatVersion);
  putBe64(outP + kIdSnapId, id.snapId);
  putBe64(outP + kIdResSnapId, id.resIdSnapId);
  copy8(outP + kIdSgUid, id.sgUid);
  copy8(outP + kIdResStripeId, id.resIdStripeId);
  putBe64(outP + kIdSnapTime, id.snapTime);
}

void decodeFsSnapId(const uint8_t *inP, FsSnapId *idP)
{
  idP->magic = getBe32(inP + kIdMagic);
  idP->formatVersion = getBe32(inP + kIdVersion);
  idP->snapId = getBe64(inP + kIdSnapId);
  idP->resIdSnapId = getBe64(inP + kIdResSnapId);
  copy8(idP->sgUid, inP + kIdSgUid);
  copy8(idP->resIdStripeId, inP + kIdResStripeId);
  idP->snapTime = getBe64(inP + kIdSnapTime);
}

void fillRControl(uint32_t *wordsP, uint32_t flags, const FsSnapId *idP)
{
  for (int i = 0; i < kRControlWords; i++)
    wordsP[i] = 0;
  wordsP[0] = flags;
  if (idP == nullptr)
    return;
  wordsP[1] = idP->formatVersion;
  __builtin_memcpy(&wordsP[2], &idP->resIdSnapId, 8);
  __builtin_memcpy(&wordsP[4], idP->resIdStripeId, 8);
  __builtin_memcpy(&wordsP[6], &idP->snapTime, 8);
}

FattrCommandInfo fattrCommandInfo(int cmd)
{
  switch (cmd)
  {
    case SET_BUFFERING: case GET_BUFFERING: case PREALLOCATE_FILE:
    case KERNEL_LOGGENERIC: case TEST_LOCK_PERF:
      return {true, false, true};
    case XATTR_LIST: case XATTR_GET: case XATTR_SET: case KOVA_STATFSPOOL:
    case KOVA_GETPOOLNAME: case REMOTE_STAT:
      return {true, true, false};
    case IO_HINTS: case GET_ALL_ATTRS: case PUT_ALL_ATTRS: case KOVA_SYNC_FS:
    case KOVA_START_RESTORE: case KOVA_END_RESTORE: case KOVA_FS_RESTORABLE:
    case KOVA_OPEN_FSSNAPHANDLE:
      return {true, true, true};
    default:
      break;
  }
  // The inode-scan and open-by-inode family.
  if ((cmd >= GET_INODE_BLOCK && cmd <= KOVA_IPUT_ATTRS) || (cmd >= KOVA_IGET_FILESET && cmd <= KOVA_IWRITEX))
    return {true, true, true};
  return {false, true, false};
}

int fattrEntryRefusal(int cmd, bool regularFile, bool snapLinkDir, bool superUser)
{
  if (!regularFile && !fattrCommandInfo(cmd).nonRegularOk)
    return kEINVAL;
  if (snapLinkDir || (cmd > 31 && !superUser))
    return kEPERM;
  return kAllowed;
}

int checkPreallocArgs(const kovaPreallocArgs &a)
{
  if (a.start < 0 || a.length < 0 || a.length > INT64_MAX - a.start)
    return kEINVAL;
  return 0;
}

int checkStartRestore(const FsSnapId &a, const FsSnapId &b, uint32_t fsVersion, const uint8_t *fsResStripeId,
                      uint64_t fsResSnapId)
{
  if (b.formatVersion > fsVersion)
    return kNewerFormat;
  if (a.magic == 0)
    return 0;
  if (a.magic != kFsSnapIdMagic)
    return kBadSnapIdentity;
  if (!equal8(a.resIdStripeId, fsResStripeId))
    return kEXDEV_STRIPE;
  if (a.resIdSnapId > fsResSnapId)
    return kEDOM_SNAP;
  if (a.formatVersion > b.formatVersion)
    return kNewerFormat;
  return 0;
}

uint64_t poolFreeBlocks(int64_t counterA, int64_t counterB, uint64_t totalBlocks, int32_t subblocksPerBlock)
{
  if (subblocksPerBlock <= 0)
    return 0;
  const int64_t spb = subblocksPerBlock;
  // Counters near the ends of their range must not wrap when summed.
  int64_t sum;
  if (__builtin_add_overflow(counterA, counterB, &sum))
    sum = INT64_MAX;
  int64_t blocks = sum / spb;
  if (blocks < 0 || static_cast<uint64_t>(blocks) > totalBlocks)
    blocks = counterA / spb;
  if (blocks < 0)
    return 0;
  return static_cast<uint64_t>(blocks) < totalBlocks ? static_cast<uint64_t>(blocks) : totalBlocks;
}

void sealIattr(kova_iattr *iaP)
{
  iaP->ia_checksum = CalcChecksum(iaP, sizeof *iaP, offsetof(kova_iattr, ia_checksum));
}

bool iattrChecksumOK(const kova_iattr &ia)
{
  return ia.ia_checksum == CalcChecksum(&ia, sizeof ia, offsetof(kova_iattr, ia_checksum));
}
