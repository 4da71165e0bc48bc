// The file system descriptor: construction, recycling, encoding, sizing,
// decoding with its checks and defaults, and comparison.
#include "qx/stripe/StripeGroupDesc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qx/classes/basic/Bitmap.h"
#include "qx/tasking/Logger.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/stripe/SGDescFields.h"
#include "qx/tasking/Trace.h"

static const char SnapshotsDirName[] = ".snapshots";

static const char MsgIncompatible[] =
  "Incompatible file system descriptor version or not formatted.\n";
static const char MsgBadDesc[] = "Bad file system descriptor.\n";
static const char MsgQuorum[] =
  "Inconsistent file system quorum. readQuorum=%d writeQuorum=%d quorumSize=%d.\n";

void StripeGroupDesc::recycle()
{
  free(sgdNameP);
  for (int i = 0; i < nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
    if (diskDataPP[i] != nullptr)
    {
      destroyDiskData(diskDataPP[i]);
      sgSharedFree(diskDataPP[i]);
    }
  free(logDataP);
  if (snapDataP != nullptr)
  {
    for (int i = 0; i < maxSGSnapItems; i++)
      freeSharedName(snapDataP[i].snapDirNameP);
    freeSnapData(snapDataP);
  }
  freeSharedName(snapDirLatestP);
  freeSharedName(snaplinkNameP);
  if (poolDataP != nullptr)
  {
    for (int i = 0; i < maxSGPoolItems; i++)
    {
      freeSharedName(poolDataP[i].poolNameP);
      delete poolDataP[i].dataDisksBitmapP;
      delete poolDataP[i].metadataDisksBitmapP;
    }
    sgSharedFree(poolDataP);
  }
  for (int i = 0; i < MAX_DISKS_PER_SG; i++)
    delete failureGroupBitmapP[i];
  delete dataDisksBitmapP;
  delete metadataDisksBitmapP;
  memset(static_cast<void *>(this), 0, sizeof(*this));
}

static int strlenOrZero(const char *s)
{
  return s == nullptr ? 0 : (int)strlen(s);
}

// The stored length of the snapshot directory name: 0 for the default.
static int snaplinkStoredLen(const char *s)
{
  if (s == nullptr || strcmp(s, SnapshotsDirName) == 0)
    return 0;
  return (int)strlen(s) + 1;
}

int StripeGroupDesc::calcSize(unsigned omitLogData) const
{
  int64_t n = SGDescHeaderSize;
  if (sgdNameP != nullptr)
    n += strlen(sgdNameP) + 1;
  n += (int64_t)inode0Addr.nValidDiskAddrs * diskAddrSize;
  for (int i = 0; i < nDiskDataItems; i++)
  {
    const SGDiskData *d = diskDataPP[i];
    if (d == nullptr)
      continue;
    n += 78 + strlenOrZero(d->devNameHintP) + strlenOrZero(d->driverTypeP);
    if (diskAddrSize == 12)
      n += 4;
  }
  if (omitLogData == 0)
    n += (int64_t)nLogDataItems * logDataSize(diskAddrSize);
  if (curFmtVersion < 1000 && snapDataP != nullptr)
    for (int i = 0; i < nSGSnapItems; i++)
    {
      n += (int64_t)diskAddrSize * defaultMaxMetadataReplicas + 51 +
           strlenOrZero(snapDataP[i].snapDirNameP);
      if (curFmtVersion > 902)
        n += 4;
    }
  if (snapDirLatestP != nullptr)
    n += strlen(snapDirLatestP) + 1;
  n += snaplinkStoredLen(snaplinkNameP);
  if (poolDataP != nullptr)
    for (int i = 0; i < maxSGPoolItems; i++)
      n += poolDataSize(&poolDataP[i]);
  return (int)((n + 3) & ~(int64_t)3);
}

// ---- the header's fields (SGDescFields.h) ----

namespace {

// Counts and traces the differences of one comparison.
struct DescDiff
{
  int n = 0;

  template <typename T>
  void field(const char *name, const T &a, const T &b)
  {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if (memcmp(&a, &b, sizeof(T)) == 0)
      return;
    n++;
    TraceSGDescDiff(name, (int)sizeof(T), &a, &b);
  }
  void bytes(const char *name, const void *a, const void *b, int len)
  {
    if (memcmp(a, b, len) == 0)
      return;
    n++;
    TraceSGDescDiff(name, len, a, b);
  }
  void str(const char *name, const char *a, const char *b)
  {
    if (strcmpn(a, b) == 0)
      return;
    n++;
    TraceSGDescDiff(name, -1, a, b);
  }
};

// One rule of the field table: how a value is decoded from its header
// field into its member, encoded back, and compared.
struct SgdPlain
{
  template <typename M, typename D>
  static void read(M &m, const Be32 &h, D)
  {
    m = static_cast<M>(h.get());
  }
  template <typename M, typename D>
  static void read(M &m, const Be16 &h, D)
  {
    m = static_cast<M>(static_cast<int16_t>(h.get()));
  }
  template <typename M, typename D>
  static void read(M &m, uint8_t h, D)
  {
    m = static_cast<M>(h);
  }
  template <typename M>
  static void write(const M &m, Be32 &h)
  {
    h.set(static_cast<uint32_t>(m));
  }
  template <typename M>
  static void write(const M &m, Be16 &h)
  {
    h.set(static_cast<uint16_t>(m));
  }
  template <typename M>
  static void write(const M &m, uint8_t &h)
  {
    h = static_cast<uint8_t>(m);
  }
  template <typename M>
  static void compare(DescDiff &d, const char *name, const M &a, const M &b)
  {
    d.field(name, a, b);
  }
};

struct SgdZero : SgdPlain
{
  template <typename M, typename H>
  static void read(M &m, const H &h, int32_t dflt)
  {
    uint32_t v = h.get();
    m = v == 0 ? dflt : (int32_t)v;
  }
};

struct SgdBelow1 : SgdPlain
{
  static void read(int32_t &m, const Be32 &h, int32_t dflt)
  {
    m = (int32_t)h.get();
    if (m < 1)
      m = dflt;
  }
};

struct SgdBool1 : SgdPlain
{
  static void read(int32_t &m, uint8_t h, int) { m = h == 1; }
  static void write(int32_t m, uint8_t &h) { h = m != 0 ? 1 : 0; }
};

struct SgdPending : SgdPlain
{
  static void read(int32_t &m, uint8_t h, int) { m = h == 0 || h == 2; }
  static void write(int32_t m, uint8_t &h) { h = m != 0 ? 2 : 1; }
};

struct SgdMillis
{
  static void read(HiResTime &m, const Be32 &h, int)
  {
    uint32_t ms = h.get();
    m = HiResTime(ms / 1000, (ms % 1000) * 1000000);
  }
  static void write(const HiResTime &m, Be32 &h) { h.set(m.tv_sec * 1000 + m.tv_nsec / 1000000); }
  static void compare(DescDiff &d, const char *name, const HiResTime &a, const HiResTime &b)
  {
    d.bytes(name, &a, &b, (int)sizeof(a));
  }
};

struct SgdBytes
{
  template <typename M, size_t N>
  static void read(M &m, const uint8_t (&h)[N], int)
  {
    static_assert(sizeof(M) == N);
    memcpy(static_cast<void *>(&m), h, N);
  }
  template <typename M, size_t N>
  static void write(const M &m, uint8_t (&h)[N])
  {
    static_assert(sizeof(M) == N);
    memcpy(h, static_cast<const void *>(&m), N);
  }
  template <typename M>
  static void compare(DescDiff &d, const char *name, const M &a, const M &b)
  {
    d.bytes(name, &a, &b, (int)sizeof(M));
  }
};

struct SgdEvents : SgdPlain
{
  // Bits 23-31 are not compared.
  static void compare(DescDiff &d, const char *name, uint32_t a, uint32_t b)
  {
    uint32_t events = a & 0x7FFFFF, oEvents = b & 0x7FFFFF;
    d.field(name, events, oEvents);
  }
};

struct SgdNoFileset : SgdZero
{
  // 0 and -1 both say that there is no fileset metadata file.
  static void compare(DescDiff &d, const char *name, int32_t a, int32_t b)
  {
    int32_t mine = a == 0 ? -1 : a;
    int32_t other = b == 0 ? -1 : b;
    d.field(name, mine, other);
  }
};

}  // namespace

#define SGD_FIELD_READ(rule, m, f, dflt, dump) Sgd##rule::read(m, h.f, dflt);
#define SGD_FIELD_WRITE(rule, m, f, dflt, dump) Sgd##rule::write(m, h.f);
#define SGD_FIELD_COMPARE(rule, m, f, dflt, dump) Sgd##rule::compare(d, #m, m, o.m);

Errno StripeGroupDesc::writeToBuf(char *buf, int size, int clearLen, unsigned omitLogData) const
{
  TRACE_X(TRACE_fs, 5, 0x305C3510, "writeToBuf buf %p size %d clearLen %d\n", buf, size, clearLen);
  if (size < 1)
    size = calcSize(0);
  if (clearLen > 0)
    memset(buf, 0, clearLen);
  if (size < SGDescHeaderSize)
    return E_SGDESC_SHORT;
  // No writer of this system produces these; an image of them could not
  // be read back as written.
  if (curFmtVersion < SGDescMinVersion || (curFmtVersion < 700 && nSGSnapItems > 0) ||
      (diskAddrSize != 6 && diskAddrSize != 12))
    return E_INVAL;

  SGDescHeader h;
  memset(static_cast<void *>(&h), 0, sizeof(h));
  SGDESC_HEADER_FIELDS(SGD_FIELD_WRITE)
  int nLogs = omitLogData != 0 ? 0 : nLogDataItems;
  if (omitLogData == 0)
  {
    SGDESC_LOG_HEADER_FIELDS(SGD_FIELD_WRITE)
    h.always28.set(28);
  }
  h.nameLen.set(sgdNameP != nullptr ? strlen(sgdNameP) + 1 : 0);
  h.always2.set(2);
  h.always80.set(80);
  h.always68.set(68);
  h.nInode0Addrs.set(inode0Addr.nValidDiskAddrs);
  int linkLen = snaplinkStoredLen(snaplinkNameP);
  int latestLen = snapDirLatestP != nullptr ? (int)strlen(snapDirLatestP) + 1 : 0;
  h.snaplinkNameLen.set((uint16_t)linkLen);
  h.snapDirLatestLen.set((uint16_t)latestLen);
  memcpy(buf, &h, sizeof(h));

  SGDescCursor c = {buf + SGDescHeaderSize, buf + size};
  if (sgdNameP != nullptr)
    SGD_TRY(c.putBytes(sgdNameP, (int)strlen(sgdNameP) + 1));
  int nAddrs = inode0Addr.nValidDiskAddrs;
  if (nAddrs > 0)
  {
    if (!c.fits((int64_t)nAddrs * diskAddrSize))
      return E_SGDESC_SHORT;
    DiskAddr96 tmp[RepDiskAddr::MAX_REPLICAS];
    inode0Addr.putIntoArray(tmp, 0, nAddrs, diskAddrSize);
    SGD_TRY(c.putBytes(tmp, nAddrs * diskAddrSize));
  }
  for (int i = 0; i < nDiskDataItems; i++)
    if (diskDataPP[i] != nullptr)
      SGD_TRY(encodeDiskData(&c, diskDataPP[i], curFmtVersion, diskAddrSize));
  for (int i = 0; i < nLogs; i++)
    SGD_TRY(encodeLogData(&c, &logDataP[i], diskAddrSize));
  if (curFmtVersion < 1000 && snapDataP != nullptr)
    for (int i = 0; i < nSGSnapItems; i++)
      SGD_TRY(encodeSnapData(&c, &snapDataP[i], curFmtVersion, diskAddrSize,
                             defaultMaxMetadataReplicas));
  if (latestLen > 0)
    SGD_TRY(c.putBytes(snapDirLatestP, latestLen));
  if (linkLen > 0)
    SGD_TRY(c.putBytes(snaplinkNameP, linkLen));
  if (curFmtVersion > 900 && poolDataP != nullptr)
    for (int i = 0; i < maxSGPoolItems; i++)
      SGD_TRY(encodePoolData(&c, &poolDataP[i]));
  memset(c.p, 0, c.end - c.p);

  SGDescHeader *hp = reinterpret_cast<SGDescHeader *>(buf);
  hp->magic.set(SGDescMagic);
  hp->totalSize.set(size);
  hp->writeTime.set((uint32_t)time(nullptr));
  SGDescHeader::seal(buf, size);
  return E_OK;
}

// A rejected descriptor: the message to the requester and one error-log
// entry that names the cause.
// Whether the map file each storage pool names is a file of its own:
// not one of the fixed reserved files (pool 0's map is inode 1), not the
// fileset metadata file, not another pool's map. Two pools naming one
// inode would have two open files over it, sharing its cached indirect
// blocks.
static bool poolMapInodesApart(const StripeGroupDesc &d)
{
  for (int i = 1; d.poolDataP != nullptr && i < d.maxSGPoolItems; i++)
  {
    const SGPoolData &p = d.poolDataP[i];
    if (p.poolStatus == PoolNotInUse || p.allocMapInode == -1)
      continue;
    if (p.allocMapInode <= 4 || p.allocMapInode == d.filesetMetadataFileInode)
      return false;
    for (int j = 1; j < i; j++)
      if (d.poolDataP[j].poolStatus != PoolNotInUse && d.poolDataP[j].allocMapInode == p.allocMapInode)
        return false;
  }
  return true;
}

[[nodiscard]] static Errno rejectDesc(Errno err, int msgDest, int msgNum, const char *why)
{
  (void)eprintf(msgDest, SGMsgSet, msgNum, msgNum == 1 ? MsgIncompatible : MsgBadDesc);
  logGenIF(0, __FILE__, __LINE__, err, msgNum, "file system descriptor rejected", why, 0);
  return err;
}

Errno StripeGroupDesc::checkCounts(const SGDescHeader *h, int bufLen, int msgDest) const
{
  // Every table the header claims must describe a file system and fit in
  // the bytes present, before anything is allocated for it.
  int64_t room = (int64_t)bufLen - SGDescHeaderSize;
  int64_t daSize = diskAddrSize;
  int64_t need = 0;
  const char *why = nullptr;
  uint32_t nameLen = h->nameLen.get();
  uint32_t nAddrs = h->nInode0Addrs.get();
  if (daSize != 6 && daSize != 12)
    why = "diskAddrSize";
  else if (nDiskDataItems < 0 || nDiskDataItems > MAX_DISKS_PER_SG)
    why = "nDiskDataItems";
  else if (nAddrs > (uint32_t)RepDiskAddr::MAX_REPLICAS)
    why = "inode0Addr";
  else if (nLogDataItems < 0 || maxSGSnapItems < 0 || maxSGSnapItems > MaxSGSnapItems ||
           nSGSnapItems < 0 || nSGSnapItems > maxSGSnapItems)
    why = "nSGSnapItems";
  else if (nSGSnapItems > 0 && curFmtVersion < 500)
    why = "snapshots";
  else if (maxSGPoolItems < 0 || maxSGPoolItems > MaxSGPoolItems)
    why = "maxSGPoolItems";
  else if (imapLayout.imType != 0 && imapLayout.imType != 1)
    why = "imType";
  else if (nSGSnapItems > 0 &&
           (defaultMaxMetadataReplicas < 0 ||
            defaultMaxMetadataReplicas > RepDiskAddr::MAX_REPLICAS))
    why = "snapshot replicas";
  else
  {
    need = (int64_t)nameLen + nAddrs * daSize + (int64_t)nDiskDataItems * (74 + (daSize == 12 ? 4 : 0)) +
           (int64_t)nLogDataItems * (20 + daSize) +
           (int64_t)nSGSnapItems * (51 + defaultMaxMetadataReplicas * daSize);
    if (curFmtVersion > 900)
      need += (int64_t)maxSGPoolItems * 35;
    if (need > room)
      why = "counts beyond the image";
  }
  if (why == nullptr)
    return E_OK;
  TRACE_X(TRACE_fs, 1, 0x305C3511, "readFromBuf: bad %s (need %lld of %lld bytes)\n", why,
                (long long)need, (long long)room);
  return rejectDesc(E_INVAL, msgDest, 2, why);
}

Errno StripeGroupDesc::readFromBuf(char *buf, int bufLen, int *consumed, int msgDest,
                                   StripeGroup *)
{
  if (bufLen < SGDescHeaderSize)
  {
    // Too short to hold a header: nothing in it can be trusted.
    if (bufLen >= 4 && LoadBe32(buf) != SGDescMagic)
      return rejectDesc(E_SGDESC_NOTFMT, msgDest, 1, "magic");
    return rejectDesc(E_INVAL, msgDest, 2, "short image");
  }
  SGDescHeader h;
  memcpy(&h, buf, sizeof(h));
  if (h.magic.get() != SGDescMagic)
  {
    TRACE_X(TRACE_fs, 1, 0x305C3512, "readFromBuf: bad magic 0x%08X\n", h.magic.get());
    return rejectDesc(E_SGDESC_NOTFMT, msgDest, 1, "magic");
  }
  uint32_t total = h.totalSize.get();
  if (total > (uint32_t)bufLen)
  {
    TRACE_X(TRACE_fs, 1, 0x305C3513, "readFromBuf: size %u above %d\n", total, bufLen);
    return rejectDesc(E_INVAL, msgDest, 2, "total size");
  }
  if (!SGDescHeader::checksumOK(buf, (int)total))
  {
    TRACE_X(TRACE_fs, 1, 0x305C3514, "readFromBuf: bad checksum 0x%08X\n", h.checksum.get());
    return rejectDesc(E_INVAL, msgDest, 2, "checksum");
  }
  uint32_t version = h.curFmtVersion.get();
  if (version < (uint32_t)SGDescMinVersion || version > (uint32_t)SGDescMaxVersion)
  {
    TRACE_X(TRACE_fs, 1, 0x305C3515, "readFromBuf: version %u sgState 0x%X\n", version,
                  h.sgState.get());
    return rejectDesc(E_SGDESC_VERSION, msgDest, 1, "version");
  }
  if (h.reserved098.get() != 0)
  {
    TRACE_X(TRACE_fs, 1, 0x305C3516, "readFromBuf: reserved word 0x%X\n", h.reserved098.get());
    return rejectDesc(E_SGDESC_VERSION, msgDest, 1, "reserved word");
  }

  // The header's fields with the defaults of older writers.
  SGDESC_HEADER_FIELDS(SGD_FIELD_READ)
  SGDESC_LOG_HEADER_FIELDS(SGD_FIELD_READ)
  clearedWord = 0;
  int32_t *flags[6] = {&userFilesUnbalanced,    &metaFilesUnbalanced, &userFilesIllReplicated,
                       &metaFilesIllReplicated, &userFilesExposed,    &metaFilesExposed};
  sgdNameP = nullptr;
  for (int i = 0; i < MAX_DISKS_PER_SG; i++)
    diskDataPP[i] = nullptr;
  logDataP = nullptr;
  snapDataP = nullptr;
  snapDirLatestP = nullptr;
  snaplinkNameP = nullptr;
  if (nSGSnapItems > 0)
    snaplinkEnabled = 1;

  Errno err = checkCounts(&h, bufLen, msgDest);
  if (err != E_OK)
  {
    // Nothing was allocated: keep the descriptor safe to recycle.
    nDiskDataItems = 0;
    nSGSnapItems = maxSGSnapItems = 0;
    maxSGPoolItems = 0;
    return err;
  }
  err = calcStripeGroupParms1(msgDest);
  if (err != E_OK)
    return err;

  // Allocation, from counts already checked against the bytes present.
  uint32_t nameLen = h.nameLen.get();
  int16_t latestLen = (int16_t)h.snapDirLatestLen.get();
  int16_t linkLen = (int16_t)h.snaplinkNameLen.get();
  if (nameLen > 0 && (sgdNameP = static_cast<char *>(malloc(nameLen))) == nullptr)
    return E_NOMEM;
  for (int i = 0; i < nDiskDataItems; i++)
  {
    diskDataPP[i] = static_cast<SGDiskData *>(sgSharedAlloc(sizeof(SGDiskData)));
    if (diskDataPP[i] == nullptr)
      return E_NOMEM;
    memset(static_cast<void *>(diskDataPP[i]), 0, sizeof(SGDiskData));
  }
  if (nLogDataItems > 0)
  {
    logDataP = static_cast<SGLogData *>(calloc(nLogDataItems, sizeof(SGLogData)));
    if (logDataP == nullptr)
      return E_NOMEM;
  }
  if (maxSGSnapItems > 0)
  {
    snapDataP = allocSnapData(maxSGSnapItems);
    if (snapDataP == nullptr)
      return E_NOMEM;
    memset(static_cast<void *>(snapDataP), 0, maxSGSnapItems * sizeof(SGSnapData));
  }
  if (maxSGPoolItems > 0)
  {
    err = allocPoolDataItems();
    if (err != E_OK)
      return err;
  }

  // The walk, bounded by the bytes present.
  SGDescCursor c = {buf + SGDescHeaderSize, buf + bufLen};
  if (nameLen > 0)
  {
    SGD_TRY(c.getBytes(sgdNameP, (int)nameLen));
    sgdNameP[nameLen - 1] = 0;
  }
  int nAddrs = (int)h.nInode0Addrs.get();
  if (nAddrs > 0)
  {
    DiskAddr96 tmp[RepDiskAddr::MAX_REPLICAS];
    SGD_TRY(c.getBytes(tmp, nAddrs * diskAddrSize));
    inode0Addr.getFromArray(tmp, 0, nAddrs, diskAddrSize);
  }
  for (int i = 0; i < nDiskDataItems; i++)
  {
    err = decodeDiskData(&c, diskDataPP[i], curFmtVersion, diskAddrSize, subblocksPerFullBlock,
                         blockMapType);
    if (err == E_INVAL)
      return rejectDesc(E_INVAL, msgDest, 2, "disk record");
    if (err != E_OK)
      return err;
  }
  for (int i = 0; i < nLogDataItems; i++)
    SGD_TRY(decodeLogData(&c, &logDataP[i], diskAddrSize));
  if (curFmtVersion < 1000)
    for (int i = 0; i < nSGSnapItems; i++)
      SGD_TRY(decodeSnapData(&c, &snapDataP[i], curFmtVersion, diskAddrSize,
                             defaultMaxMetadataReplicas));
  char **names[2] = {&snapDirLatestP, &snaplinkNameP};
  int16_t lens[2] = {latestLen, linkLen};
  for (int k = 0; k < 2; k++)
    if (lens[k] > 0)
    {
      if (!c.fits(lens[k]))
        return E_SGDESC_SHORT;
      char *s = allocSharedName(nullptr, lens[k]);
      if (s == nullptr)
        return E_NOMEM;
      memcpy(s, c.p, lens[k]);
      s[lens[k] - 1] = 0;
      *names[k] = s;
      c.p += lens[k];
    }
  if (linkLen <= 0 && curFmtVersion >= 500)
  {
    snaplinkNameP = allocSharedName(SnapshotsDirName, 0);
  }
  // Only the slots the image holds: a table that the derived parameters
  // just created for a descriptor stored without one stays free.
  int storedPoolItems = (int)h.maxSGPoolItems.get();
  if (curFmtVersion > 900)
    for (int i = 0; i < storedPoolItems && i < maxSGPoolItems; i++)
    {
      err = decodePoolData(&c, &poolDataP[i], i);
      if (err == E_INVAL)
      {
        TRACE_X(TRACE_fs, 1, 0x305C3517, "readFromBuf: pool slot %d id 0x%X\n", i,
                      poolDataP[i].poolId);
        return rejectDesc(E_INVAL, msgDest, 2, "pool id");
      }
      if (err != E_OK)
        return err;
    }
  if (curFmtVersion > 900 && !poolMapInodesApart(*this))
    return rejectDesc(E_INVAL, msgDest, 2, "pool map inode");

  for (int i = 0; i < 6; i++)
    reportedStateFlags[i] = *flags[i];
  quorumReadWord = 0;
  err = calcStripeGroupParms2(1);
  if (err != E_OK)
    return err;

  for (int q = 0; q < 2; q++)
  {
    int total = catQuorumWeight[q];
    for (int i = 0; i < nDiskDataItems; i++)
      total += diskDataPP[i]->quorumWeight[q];
    if (readQuorum[q] > total || writeQuorum[q] > total ||
        (total > 0 && readQuorum[q] + writeQuorum[q] <= total))
    {
      TRACE_X(TRACE_fs, 1, 0x305C3518, "readFromBuf: quorum %d read %d write %d total %d\n", q,
                    readQuorum[q], writeQuorum[q], total);
      (void)eprintf(msgDest, SGMsgSet, 3, MsgQuorum, readQuorum[q], writeQuorum[q], total);
      logGenIF(0, __FILE__, __LINE__, E_INVAL, 3, "file system descriptor rejected", "quorum",
               0);
      return E_INVAL;
    }
  }
  if (consumed != nullptr)
    *consumed = (int)(c.p - buf);
  return E_OK;
}

// ---- comparison ----

void TraceSGDescDiff(const char *name, int width, const void *mine, const void *other)
{
  switch (width)
  {
    case 1:
      TRACE_X(TRACE_fs, 1, 0x305C3519, "sgDesc diff %s: %u %u\n", name,
                    *static_cast<const uint8_t *>(mine), *static_cast<const uint8_t *>(other));
      break;
    case 2:
      TRACE_X(TRACE_fs, 1, 0x305C351A, "sgDesc diff %s: %d %d\n", name,
                    *static_cast<const int16_t *>(mine), *static_cast<const int16_t *>(other));
      break;
    case 4:
      TRACE_X(TRACE_fs, 1, 0x305C351B, "sgDesc diff %s: %d %d\n", name,
                    *static_cast<const int32_t *>(mine), *static_cast<const int32_t *>(other));
      break;
    case -1:
      TRACE_X(TRACE_fs, 1, 0x305C351C, "sgDesc diff %s:\n", name);
      TRACE_X(TRACE_fs, 1, 0x305C351D, "  %s\n", mine ? static_cast<const char *>(mine) : "");
      TRACE_X(TRACE_fs, 1, 0x305C351E, "  %s\n", other ? static_cast<const char *>(other) : "");
      break;
    default:
    {
      uint32_t a[2], b[2];
      memcpy(a, mine, 8);
      memcpy(b, other, 8);
      TRACE_X(TRACE_fs, 1, 0x305C351F, "sgDesc diff %08X%08X %08X%08X %s\n", a[0], a[1], b[0], b[1],
                    name);
      break;
    }
  }
}

namespace {

// Equal generation numbers: all four bytes, or, when either carries zero
// in its first two bytes, the last two.
bool sameLogGenNum(const uint8_t *a, const uint8_t *b)
{
  if (memcmp(a, b, 4) == 0)
    return true;
  bool shortForm = (a[0] == 0 && a[1] == 0) || (b[0] == 0 && b[1] == 0);
  return shortForm && a[2] == b[2] && a[3] == b[3];
}

}  // namespace

bool StripeGroupDesc::operator==(const StripeGroupDesc &o) const
{
  DescDiff d;
  SGDESC_HEADER_FIELDS(SGD_FIELD_COMPARE)
  SGDESC_LOG_HEADER_FIELDS(SGD_FIELD_COMPARE)
  // The variable sections' names and inode 0; a missing file system name
  // is not compared.
  if (sgdNameP != nullptr && o.sgdNameP != nullptr)
    d.str("sgdNameP", sgdNameP, o.sgdNameP);
  if (inode0Addr != o.inode0Addr)
  {
    d.n++;
    TraceSGDescDiff("inode0Addr", 12, &inode0Addr.da[0], &o.inode0Addr.da[0]);
  }
  d.str("snapDirLatestP", snapDirLatestP, o.snapDirLatestP);
  d.str("snaplinkNameP", snaplinkNameP, o.snaplinkNameP);

  char name[64];
  int nDisks = nDiskDataItems < o.nDiskDataItems ? nDiskDataItems : o.nDiskDataItems;
  for (int i = 0; i < nDisks; i++)
  {
    const SGDiskData *a = diskDataPP[i], *b = o.diskDataPP[i];
    if (a == nullptr || b == nullptr)
    {
      if (a != b)
        d.n++;
      continue;
    }
#define SGD_DCMP(f)                                              \
  do                                                             \
  {                                                              \
    snprintf(name, sizeof(name), "diskDataPP[%d]->" #f, i);      \
    d.field(name, a->f, b->f);                                   \
  } while (0)
    snprintf(name, sizeof(name), "diskDataPP[%d]->uid", i);
    d.bytes(name, &a->uid, &b->uid, 8);
    SGD_DCMP(status);
    SGD_DCMP(availability);
    SGD_DCMP(failureConfigVersion);
    snprintf(name, sizeof(name), "diskDataPP[%d]->devNameHintP", i);
    d.str(name, a->devNameHintP, b->devNameHintP);
    snprintf(name, sizeof(name), "diskDataPP[%d]->driverTypeP", i);
    d.str(name, a->driverTypeP, b->driverTypeP);
    SGD_DCMP(pSectorSize);
    SGD_DCMP(failureGroupId);
    SGD_DCMP(holdsData);
    SGD_DCMP(holdsMetadata);
    SGD_DCMP(nSectors_low32);
    SGD_DCMP(quorumWeight[0]);
    SGD_DCMP(quorumWeight[1]);
    SGD_DCMP(inode0Sector);
    SGD_DCMP(allocBitsPerRegion);
    SGD_DCMP(allocSegOffset);
    SGD_DCMP(allocSegNum);
    SGD_DCMP(alignSectors);
    SGD_DCMP(nSectors_high32);
    SGD_DCMP(storagePoolId);
#undef SGD_DCMP
  }
  int nLogs = nLogDataItems < o.nLogDataItems ? nLogDataItems : o.nLogDataItems;
  for (int i = 0; i < nLogs; i++)
  {
    const SGLogData *a = &logDataP[i], *b = &o.logDataP[i];
    snprintf(name, sizeof(name), "logDataP[%d].logGroupNum", i);
    d.field(name, a->logGroupNum, b->logGroupNum);
    snprintf(name, sizeof(name), "logDataP[%d].da", i);
    d.bytes(name, &a->da, &b->da, 12);
    if (!sameLogGenNum(a->logGenNum, b->logGenNum))
    {
      d.n++;
      snprintf(name, sizeof(name), "logDataP[%d].logGenNum", i);
      TraceSGDescDiff(name, 4, a->logGenNum, b->logGenNum);
    }
    snprintf(name, sizeof(name), "logDataP[%d].logInodeNum", i);
    d.field(name, a->logInodeNum, b->logInodeNum);
    snprintf(name, sizeof(name), "logDataP[%d].nSectors", i);
    d.field(name, a->nSectors, b->nSectors);
  }
  if (curFmtVersion < 1000 && snapDataP != nullptr && o.snapDataP != nullptr)
  {
    int nSnaps = nSGSnapItems < o.nSGSnapItems ? nSGSnapItems : o.nSGSnapItems;
    for (int i = 0; i < nSnaps; i++)
    {
      const SGSnapData *a = &snapDataP[i], *b = &o.snapDataP[i];
      d.field("snapStatus", a->snapStatus, b->snapStatus);
      d.field("snapId", a->snapId, b->snapId);
      if (a->snapInodeDA != b->snapInodeDA)
      {
        d.n++;
        TraceSGDescDiff("snapInodeDA", 12, &a->snapInodeDA.da[0], &b->snapInodeDA.da[0]);
      }
      d.field("snapMountId", a->snapMountId, b->snapMountId);
      d.bytes("resIdSnapId", a->resIdSnapId, b->resIdSnapId, 8);
      d.bytes("resIdStripeId", &a->resIdStripeId, &b->resIdStripeId, 8);
      d.str("snapDirNameP", a->snapDirNameP, b->snapDirNameP);
      d.bytes("snapTime", a->snapTime, b->snapTime, 8);
      d.field("snapXAttrFileInode", a->snapXAttrFileInode, b->snapXAttrFileInode);
      d.field("snapUserQFInode", a->snapUserQFInode, b->snapUserQFInode);
      d.field("snapGroupQFInode", a->snapGroupQFInode, b->snapGroupQFInode);
      d.field("snapFilesetQFInode", a->snapFilesetQFInode, b->snapFilesetQFInode);
    }
  }
  if (poolDataP != nullptr && o.poolDataP != nullptr)
  {
    int nPools = maxSGPoolItems < o.maxSGPoolItems ? maxSGPoolItems : o.maxSGPoolItems;
    for (int i = 0; i < nPools; i++)
    {
      const SGPoolData *a = &poolDataP[i], *b = &o.poolDataP[i];
      d.field("poolId", a->poolId, b->poolId);
      d.str("poolNameP", a->poolNameP, b->poolNameP);
      d.field("nAllocRegions", a->nAllocRegions, b->nAllocRegions);
      d.field("nSegmentsPerRegion", a->nSegmentsPerRegion, b->nSegmentsPerRegion);
      d.field("bytesPerAllocSegment", a->bytesPerAllocSegment, b->bytesPerAllocSegment);
      d.field("blockMapType", a->blockMapType, b->blockMapType);
      d.field("allocMapInode", a->allocMapInode, b->allocMapInode);
      d.field("allocSumInode", a->allocSumInode, b->allocSumInode);
      d.field("poolStatus", a->poolStatus, b->poolStatus);
    }
  }
  return d.n == 0;
}
