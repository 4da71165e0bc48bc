// Disk: one disk as the daemon sees it (a member of a file system, a disk
// this node's NSD server serves, a disk-quorum disk or a fencing target).
// It lives in the shared segment, because the request blocks of every
// transfer point at it.  Every transfer enters through `doIO`, which builds
// the parent record and one request block from the daemon's I/O mailbox
// classes, hands the block to the disk's scheduler and collects it.
// Opening and closing the device (`devOpen`, `devClose`), sizing it and the
// NSD accessors are in DiskOpen.C.
#ifndef QX_DISK_DISK_H
#define QX_DISK_DISK_H

#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/disk/BxpmonHistogram.h"
#include "qx/disk/DiskIOParms.h"
#include "qx/disk/DiskLock.h"
#include "qx/disk/DiskSched.h"
#include "qx/pagemgr/Buffer.h"

class StripeGroup;
class NsdClientDisk;
class TriggerPoint;
class StaticThMutex;
struct cxiXmem_t;
struct NsdServerWaitNugget;

// Codes of the disk layer.
const Errno E_NODEV = 19;
const Errno E_SECTOR_SIZE = 202;     // the device's sector size is not the disk's
const Errno E_BAD_DEVICE = 203;      // the device cannot carry the disk
const Errno E_SECTOR_ZERO = 210;     // a write of sector 0 refused
const Errno E_DISK_QUIESCING = 211;
// A direct transfer of a caller's pinned buffer that this node cannot make
// directly (its disk is reached through a server): the caller moves it
// through the cache.
const Errno E_DIRECT_NOT_HERE = 696;
const Errno E_LEASE_LOST = 668;

enum FT : int32_t
{
  ftWEXD = 0,
  ftPR = 1,
  ftDLEASE = 2,
  ftUnknown = 3,
};

enum DiskDriverType : int32_t
{
  dtUnknown = 0,
  dtDisk = 1,
  dtFile = 2,
  dtNsd = 3,
};

// devOpen flags.
enum : int
{
  DOPEN_READ_DESC = 0x01,
  DOPEN_QUIET = 0x02,
  DOPEN_KEEP_DISK = 0x04,
  DOPEN_DEVICE_ONLY = 0x08,
  DOPEN_NO_SERVER = 0x10,
  DOPEN_READ_NSD_DESC = 0x20,
  DOPEN_WAIT_SERVER = 0x40,
  DOPEN_DESC_OR_UNFORMATTED = 0x80,
};

// doIO's ioFlags.
enum : int
{
  IOF_ERROR_PATH = 0x01,
  IOF_BENCH = 0x04,
  IOF_HISTORY = 0x10,
  IOF_NSD_SERVER = 0x20,
  IOF_WRITE_BEHIND = 0x40,  // a write made behind (DiskFlush.h); never for an NSD client
};

const int64_t DiskSizeUnknown = 0x7FFFFFFFFFFFFFFFLL;

// What the open learns from a disk descriptor.
struct DiskDescInfo
{
  DiskUID uid;
  int64_t descAreaStart;
  int32_t descAreaSectors;
};
class Disk;
// The descriptor readers of the stripe-group layer, installed by it
// (DiskDescReadersInit): the disk descriptor in sector 1 (48 for one that is
// not valid) and the election area of the NSD descriptor.
extern Errno (*readDiskDescP)(Disk *diskP, Buffer *bufP, DiskDescInfo *infoP);
extern Errno (*readNsdDescP)(Disk *diskP, int64_t *firstPaxosSectorP, int32_t *nPaxosSectorsP);

class Disk
{
 public:
  uint32_t name;  // K: copy of the name ("Disk name")
  int64_t diskSize;
  int32_t fileHandle;
  // A disk that is a file: a second descriptor of it with O_DIRECT for
  // the transfers whose address, length and offset are multiples of
  // directFileAlign; -1 when there is none (not a file, or its file system
  // refuses direct I/O).  Neither waits for the device's cache: a write
  // is durable once a flush of the disk covers it (DiskFlush.h).
  int32_t directFileHandle;
  int32_t directFileAlign;
  int64_t descAreaStart;
  int32_t descAreaSectors;
  int64_t firstPaxosSector;
  int32_t nPaxosSectors;
  int32_t fenceType;
  StripeGroup *sgP;
  int32_t diskIndex;
  uint32_t devId[2];
  DiskUID diskUID;
  int32_t online;
  int32_t notFormatted;
  Errno devOpenErr;
  uint32_t schedP;  // K
  int32_t sectorSize;
  int64_t totalSectors;
  int32_t maxRequestSectors;
  int32_t trackBoundarySectors;
  int64_t startPhysicalSector;
  char devType;
  char devSubT;
  int32_t dtype;
  int32_t lanAttached;
  int32_t lclAccessLost;
  int32_t discoveryInProgress;
  NsdClientDisk *nsdClientP;
  int32_t servedByNsdServer;
  int32_t relAcctime;
  TriggerPoint *diskErrorTP;
  char *diskErrorName;
  TriggerPoint *diskSpecErrorTP;
  char *diskSpecErrorName;
  TriggerPoint *diskSlowdownTP;
  char *diskSlowdownName;
  // Fails each flush of the disk's device as a failed fdatasync would.
  TriggerPoint *diskFlushErrorTP;
  char *diskFlushErrorName;
  Bxpmon_Disk_Statistics pmonStats;
  // Whether the last open was refused by another cluster's hold of the
  // disk (DiskLock.h), and who held it then.
  int32_t refusedByHold;
  DiskLockHolder heldBy;

  Disk(const char *diskName, const char *driverTypeName, int sectSize, StripeGroup *sg, int dIndex,
       Errno *errP, int unused, FT ft);
  ~Disk();
  Disk(const Disk &) = delete;
  Disk &operator=(const Disk &) = delete;
  static void *operator new(size_t n) noexcept;
  static void operator delete(void *p);

  // Daemon start: the histogram controls and the I/O history.
  [[nodiscard]] static Errno classInit();

  [[nodiscard]] Errno doIO(DiskOperation op, int diskNum, int64_t sector, int nSectors, Buffer *bufP,
                           int bufType, char *dataP, cxiXmem_t *xmemP, int bufOffset, int ioFlags,
                           unsigned failDiskOnError, unsigned dmsExempt, int tag32, int64_t tag64);
  [[nodiscard]] Errno invalidate(Buffer *bufP);
  void updateStats(int op, int64_t bytes);
  void IOStats(uint64_t *bytesP, uint64_t *readsP, uint64_t *writesP);
  void resetStats();
  void updateIOTimeEstimatesAndClearStats(double *readSecP, double *writeSecP);
  void display();
  void setUpThenInitializeDiskHistograms(Bxpmon_HistogramControl *ctlP);
  void resetIOifQuiescing();
  // In use again after it was unavailable (DiskSched::cameBack).
  void cameBack();
  void calcPerMonStats(const HiResTime &start, const HiResTime &end, const HiResTime *queueP,
                       uint64_t bytes, int op);

  // Device open and close (DiskOpen.C).
  [[nodiscard]] Errno devOpen(StripeGroup *sg, int flags, Buffer *descBufP, NsdServerWaitNugget *nuggetP,
                              StaticThMutex *descMutexP);
  [[nodiscard]] Errno devClose(unsigned quiesceFlags, Errno reason);
  // The direct descriptor of a disk that is a file at `path` (opened
  // after fileHandle), and its close.
  void openDirectFileHandle(const char *path);
  // This node's hold of the disk open locally on fileHandle at `path`
  // against other clusters (DiskLock.h), for sg or, without one, the
  // disk; a refusal names the disk and its holder on the console.
  [[nodiscard]] Errno holdLocalDisk(StripeGroup *sg, const char *path);
  // The last refusal by another cluster's hold as one line ("Disk d1 is
  // in use by ...").
  void heldByText(char *buf, size_t len) const;
  void closeDirectFileHandle();
  // The device against the size its file system's descriptor gives the
  // disk (descSectors, 0 for none): a device that is shorter cannot hold
  // what the file system put on it and is refused (E_BAD_DEVICE, with a
  // message naming the disk unless flags has DOPEN_QUIET); otherwise the
  // disk's size becomes the descriptor's, past which no I/O goes.
  [[nodiscard]] Errno checkDiskSize(int64_t descSectors, int flags);
  [[nodiscard]] Errno calcDiskSize(int64_t *sizeP);
  // Device opens of every disk: in progress now, the most ever in
  // progress at once (resetOpenCounters starts it again from the current
  // count), and finished.
  static int32_t opensInFlight;
  static int32_t opensInFlightPeak;
  static int32_t opensDone;
  static void resetOpenCounters()
  {
    __atomic_store_n(&opensInFlightPeak, __atomic_load_n(&opensInFlight, __ATOMIC_SEQ_CST), __ATOMIC_SEQ_CST);
    __atomic_store_n(&opensDone, 0, __ATOMIC_SEQ_CST);
  }
  [[nodiscard]] Errno setLclDiskAccess();
  static void runVolGroupActivation(const char *devPath);
  [[nodiscard]] static Errno getDiskInfo(int fd, const char *devName, uint64_t dev, int64_t *totalSectorsP,
                           int *maxRequestSectorsP, int *trackBoundarySectorsP,
                           int64_t *startPhysicalSectorP, char *devTypeP, char *devSubTP,
                           int *sectorSizeP);
  int getNsdDiskType() const;
  // The device a disk opened without an NSD is opened by: its name when
  // that is a path, else "/dev/" and the name (cut to len bytes).
  void getDirectDevPath(char *buf, int len) const;
  void getRawDevNameP(char *buf, int len) const;
  int getLastUsedServer() const;
  void getNsdId(uint8_t out[8]) const;
  int getPriServer() const;
  int getBackupServer() const;
  const char *getLocalDevType() const;

  bool isOnline() const { return online != 0; }
  const char *getName() const;
  // Replaces the name with a copy (tagged `tag`) or, for null, clears it;
  // 12 when no copy can be made.
  [[nodiscard]] Errno setName(const char *newName, const char *tag);
  DiskSched *getSched() const { return ioPtr<DiskSched>(schedP); }
  int getSectorSize() const { return sectorSizeOrDefault(sectorSize); }
  uint64_t getDevId() const { return (static_cast<uint64_t>(devId[1]) << 32) | devId[0]; }
  void setDevId(uint64_t d)
  {
    devId[0] = static_cast<uint32_t>(d);
    devId[1] = static_cast<uint32_t>(d >> 32);
  }

  static int driverType2val(const char *s);
  static int ftType2val(const char *s);
  static int dskAccessType2val(const char *s);
  static const char *driverType2String(int v);
};

// The alignment of direct transfers of a disk that is a file when its file
// system does not say which it needs: the page, which every file system's
// direct I/O accepts.
constexpr int32_t FileDirectAlignDefault = 4096;

// The program that activates a volume group, in "/opt/brix/bin".
extern const char *VolGroupActivationProgram;

#endif
