// The backup control record ".bxbuControl": the state of the last run,
// one raw image in the host byte order, and the input control file that
// names the storage-manager server and the client nodes.
#ifndef QX_UTIL_BACKUP_BACKUPCONTROL_H
#define QX_UTIL_BACKUP_BACKUPCONTROL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace backup {

const int kMaxClients = 32;
const int kMaxProcessesPerClient = 512;
const int kNameBytes = 256;
const int kSnapIdBytes = 48;

enum : int32_t
{
  kStatusFailed = 0,
  kStatusPartial = 1,   // resumable
  kStatusComplete = 2,
};

struct __attribute__((packed)) kova_backup_client_t
{
  char name[kNameBytes];
  int32_t index;
};
static_assert(sizeof(kova_backup_client_t) == 260);

struct __attribute__((packed)) kova_backup_control_t
{
  char serverName[kNameBytes];
  int32_t numberOfClients;
  int32_t processesPerClient;
  kova_backup_client_t clients[kMaxClients];
  int32_t listsUsed;               // client work lists the last split filled
  uint8_t snapId[kSnapIdBytes];    // the snapshot of the last full inode scan
  char snapName[1024];
  int64_t inodeCount;              // of the last full inode scan
  int32_t lastInode;
  int64_t totalSize;
  int32_t status;
  char backupType[12];             // "full" or "incremental" of a partial run
  char firstRecord[1024];          // of the last full run's transaction list
  int64_t bytesListed;
};
static_assert(sizeof(kova_backup_control_t) == 10728);
static_assert(offsetof(kova_backup_control_t, clients) == 264 && offsetof(kova_backup_control_t, listsUsed) == 8584);
static_assert(offsetof(kova_backup_control_t, snapId) == 8588 && offsetof(kova_backup_control_t, snapName) == 8636);
static_assert(offsetof(kova_backup_control_t, inodeCount) == 9660 && offsetof(kova_backup_control_t, lastInode) == 9668);
static_assert(offsetof(kova_backup_control_t, totalSize) == 9672 && offsetof(kova_backup_control_t, status) == 9680);
static_assert(offsetof(kova_backup_control_t, backupType) == 9684 &&
              offsetof(kova_backup_control_t, firstRecord) == 9696);
static_assert(offsetof(kova_backup_control_t, bytesListed) == 10720);

// 0 when the control file at path opens; 2 when it does not (a message
// for any error but ENOENT).
int checkBackupCtrlFile(const std::string &path);
// Reads the whole record: 0, or 2 after a message.
int processBackupCtrlFile(const std::string &path, kova_backup_control_t *ctlP);
// Writes the whole record (mode 0600): 0, or 2 after a message.
int createBackupCtrlFile(const std::string &path, const kova_backup_control_t &ctl);
// Parses the input control file into *ctlP: the clients are counted again
// from 0, the server replaced when the file names one, the processes per
// client replaced (1 when the file names none); 0, or 2 after a message.
int processInputCtrlFile(const std::string &file, kova_backup_control_t *ctlP);

}  // namespace backup

#endif
