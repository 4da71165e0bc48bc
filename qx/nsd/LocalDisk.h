// Finding the local device that carries an NSD: the device list of the
// discovery program, the NSD descriptor at byte 1024 of a device
// (nsd_disk_desc_t, qx/disk/diskdescr.h), the volume-manager marker at
// byte 3584, and the hints file "/var/brix/gen/nsdmap" that remembers
// which device held which NSD id, so that hinted devices are read first.
//
// Hints file lines: "<16 hex id digits> <device> <type>"; empty lines and
// lines beginning with "#" are skipped, as are lines without a device or a
// type.  It is rewritten through "nsdmap.new<pid>" and a rename.
#ifndef QX_NSD_LOCALDISK_H
#define QX_NSD_LOCALDISK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/nsd/NsdId.h"

struct nsd_disk_desc_t;

enum LocalDiskState : int32_t
{
  LdUnknown = 0,  // not looked at yet
  LdHint = 1,     // the hints file names an id for it
  LdReading = 2,  // a thread reads its descriptor now
  LdError = 3,    // unreadable, or no NSD descriptor
  LdNotNsd = 4,   // an NSD descriptor with a zero id
  LdNsd = 5,      // carries the NSD whose id is in nsdId
};

struct LocalDisk
{
  LocalDisk *nextP = nullptr;
  char *devName = nullptr;  // "/dev/" put in front of a relative name
  LocalDiskState state = LdUnknown;
  NsdId nsdId;
  char devType[12] = {};
  ~LocalDisk();
};

struct HintsFileEntry
{
  HintsFileEntry *nextP = nullptr;
  NsdId nsdId;
  char devName[1024] = {};
  char devType[12] = {};
};

// Step codes for the disk preparation command's report.
enum NsdStep
{
  StepDevListFailed = 2002,
  StepNsdNotFound = 2004,
  StepOpenWrite = 2101,
  StepSeekDesc = 2102,
  StepWrite = 2103,
  StepFlush = 2104,
  StepSeekBack = 2105,
  StepReadBack = 2106,
  StepMismatch = 2107,
  StepCloseWrite = 2108,
  StepOpenRead = 2201,
  StepSeekRead = 2202,
  StepReadFailed = 2203,
  StepShortRead = 2204,
  StepCloseRead = 2205,
  StepListFailed = 2301,
  StepMarkerBase = 2400,  // + the write step (1..8)
};

const int64_t NSD_DESC_OFFSET = 1024;
const int64_t NSD_MARKER_OFFSET = 3584;

// The directory of the hints file; tests point it elsewhere.
extern const char *nsdHintsDir;  // "/var/brix/gen"

[[nodiscard]] Errno getLocalDisks(LocalDisk **listPP, int programFlag);
void deleteLocalDisks(LocalDisk *listP);
void deleteHints(HintsFileEntry *listP);
[[nodiscard]] Errno getHints(const NsdId *idP, HintsFileEntry **listPP, const char *devType);
[[nodiscard]] Errno updateHints(HintsFileEntry *newP);
[[nodiscard]] Errno getPvidOnDev(const char *path, NsdId *idP, long *sizeP, int *stepP);
[[nodiscard]] Errno findDiskForPvid(char *devName, const NsdId &id, long *sizeP, const char *devType, int *stepP);
[[nodiscard]] Errno listAllNsds(int *stepP, int programFlag);
[[nodiscard]] Errno setDescOnDev(const char *path, const nsd_disk_desc_t *descP, long *sizeP, int *stepP);
[[nodiscard]] Errno setVMIDOnDev(const char *path, int clear, int *stepP);
// Size in 512-byte sectors (BLKGETSIZE; a regular file's length): 0 and the
// call's error on failure.
[[nodiscard]] Errno getDiskSize(int fd, long *sizeP);

#endif
