// The disk preparation tool: NSD identities and descriptors on devices,
// the move of a file system descriptor on an old-format disk, and the
// disk-election sectors.  It runs without the daemon, on the discovery
// routines of LocalDisk.h.  Every operation reports its status and, on a
// failure, the location code of the step that failed (PrepStep), which
// the administration scripts read from the tool's one-line result.
#ifndef QX_NSD_PREPDISK_PREPAREDISK_H
#define QX_NSD_PREPDISK_PREPAREDISK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/nsd/NsdId.h"

enum PrepStep
{
  PrepHelp = 1002,
  PrepSecondDevice = 1003,
  PrepDeviceTooLong = 1004,
  PrepSecondId = 1005,
  PrepIdTooLong = 1006,
  PrepBadOption = 1007,
  PrepBadCombination = 1008,
  PrepNotRenewed = 1009,
  PrepBadNodeList = 1010,  // a -q list that is not 1 to 8 distinct node numbers
  PrepDescInTheWay = 1011, // a file system descriptor area where the NSD descriptor goes
  PrepSeqOpen = 1101,
  PrepSeqLock = 1102,
  PrepSeqRead = 1103,
  PrepSeqSeek = 1104,
  PrepSeqWrite = 1105,
  PrepSeqUnlock = 1106,
  PrepSeqClose = 1107,
  PrepMigOpen = 1201,
  PrepMigReadDiskDesc = 1202,
  PrepMigBadDiskDesc = 1203,
  PrepMigReadSgDesc = 1204,
  PrepMigNoRoom = 1205,
  PrepMigBadSgMagic = 1206,
  PrepMigReadSgBody = 1207,
  PrepMigSave = 1208,
  PrepMigSaveCmd = 1209,
  PrepMigWriteDiskDesc = 1210,
  PrepMigWriteSgDesc = 1211,
  PrepPxOpen = 1301,
  PrepPxSeek = 1302,
  PrepPxIO = 1303,
  PrepPxBadFirstSector = 1304,  // an NSD descriptor's area elsewhere than 0 or 4090
  PrepPxReadAll = 1305,
  PrepPxWrite = 1307,
  PrepPxNoFreeSlot = 1311,
  PrepAreaOpen = 1401,
  PrepAreaReadDiskDesc = 1402,
  PrepAreaBadDiskDesc = 1403,
  PrepAreaReadSgDesc = 1404,
  PrepAreaBadSgMagic = 1405,
  PrepAreaOldVersion = 1406,
  PrepAreaNoRoom = 1407,
  PrepNsdDescOpen = 1501,
  PrepNsdDescRead = 1502,
};

// Longest device name and identifier text the tool takes.
const int PREP_DEVICE_MAX = 1022;
const int PREP_ID_TEXT_MAX = 18;
const int PREP_TYPE_MAX = 11;
// The election area the tool lays out: 8 sectors from sector 4090.
const uint32_t PREP_PAXOS_FIRST = 4090;
const uint32_t PREP_PAXOS_COUNT = 8;
// Where -m moves a file system descriptor unless -d says otherwise: the
// sectors before it hold the NSD descriptor and the marker.
const int PREP_MIGRATE_TARGET = 8;

// What a run reports on its result line.
struct PrepResult
{
  Errno status = E_OK;
  int step = 0;
  NsdId id;
  bool haveId = false;
  char device[PREP_DEVICE_MAX + 2] = "";
  const char *state = "";  // "new", "old" or ""
  long size = 0;
  char replaced[17] = "";
};

// The sequence file that serialises identifier creation on this node.
extern const char *prepSeqFilePath;  // "/var/brix/tmp/.nsdLockFile"
// Where the migration saves the descriptors it rewrites.
extern const char *prepTmpDir;       // "/var/brix/tmp"

// The exchanged host identity of the identifier (bytes 0-3).
void prepHostIdBytes(uint32_t hostId, uint8_t out[4]);
// The next sequence value after `stored` at time `now`: never equal to
// or below a value handed out before.
uint32_t prepNextSequence(uint32_t stored, uint32_t now);
// A new identifier from the sequence file: E_OK, or the error and *stepP.
[[nodiscard]] Errno prepNewNsdId(NsdId *idP, int *stepP);

// -n: a new identifier unless the device carries one (state "old").
void prepCreate(const char *device, const char *type, PrepResult *rP);
// -N: a new identifier whatever the device carries; the old one goes to
// rP->replaced.
void prepForceNew(const char *device, const char *type, PrepResult *rP);
// -z: clears the identifier on the device rP->device.
void prepClear(const char *type, PrepResult *rP);

// -m: moves the file system descriptor to `target` when it starts
// elsewhere.
void prepMigrate(const char *device, int target, PrepResult *rP);

// -f: the disk's descriptor area leaves room for the election sectors.
void prepCheckPaxosArea(const char *device, PrepResult *rP);
// -q: the election sectors of the device for `nodes` (`nNodes` of them);
// `add`: into the existing sectors (-w).
void prepSetupPaxos(const char *device, const int32_t *nodes, int nNodes, bool add, PrepResult *rP);
// -l: lists the election sectors of the device, or of the ballot file
// when `device` is empty.
void prepListPaxos(const char *device, PrepResult *rP);

#endif
