// Disk descriptors of the disk commands: one text entry per disk with
// colon-separated fields, parsed and checked against the file system it is
// meant for, and the list of one command's entries, which refuses
// duplicates and too many disks.  Every error is reported to the command
// tool in words and returned as E_INVAL (a number out of its range keeps
// ERANGE, 34).
//
//   QX_DISK_DESCRIPTOR  name:driver type:sector size:failure group:
//                       has metadata:has data:storage pool
//   BX_DISK_DESCRIPTOR  name:server list:backup server:disk usage:
//                       failure group:desired name:storage pool
//
// Trailing fields may be left out; an empty field is not given.
#ifndef QX_STRIPE_PARSEDDISKDESCENTRY_H
#define QX_STRIPE_PARSEDDISKDESCENTRY_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

const int QX_DISK_DESCRIPTOR = 1;
const int BX_DISK_DESCRIPTOR = 2;
const int MaxDiskDescFields = 7;
const int MaxDisksPerList = 2048;

class ParsedDiskDescEntry
{
 public:
  // position counts from 0 (messages count from 1); sgP may be null when
  // neither flag asks for the file system's disks.  *errP is 0 when the
  // entry is valid.
  ParsedDiskDescEntry(int client, int position, StripeGroup *sgP, const char *text,
                      bool mustNotExist, bool mustExist, Errno *errP, int format);
  ~ParsedDiskDescEntry();
  ParsedDiskDescEntry(const ParsedDiskDescEntry &) = delete;
  ParsedDiskDescEntry &operator=(const ParsedDiskDescEntry &) = delete;

  const char *entryText;
  char *copy = nullptr;
  const char *diskName = nullptr;
  const char *driverType = nullptr;
  int sectorSize = 512;
  int failureGroup = -1;
  int hasMetadata = -1;
  int hasData = -1;
  int diskIndex = -1;
  const char *storagePool = "";

 private:
  Errno parse(int client, int position, StripeGroup *sgP, bool mustNotExist, bool mustExist,
              int format);
};

class ParsedDiskDescEntryList
{
 public:
  explicit ParsedDiskDescEntryList(Errno *errP);
  ~ParsedDiskDescEntryList();
  ParsedDiskDescEntryList(const ParsedDiskDescEntryList &) = delete;
  ParsedDiskDescEntryList &operator=(const ParsedDiskDescEntryList &) = delete;

  // Takes the entry when *errP comes back 0 (the caller keeps it
  // otherwise).
  void addtoList(int client, ParsedDiskDescEntry *entryP, Errno *errP);

  int count = 0;
  ParsedDiskDescEntry **entries = nullptr;
};

#endif
