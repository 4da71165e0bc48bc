// What the library's calls share: the control command on a connection of
// its own, memory below 4 GB for the records whose pointer fields are
// 32-bit user addresses, and the library's handle of a file system.
// Internal to the library (libkova.h is its interface).
#ifndef QX_LIBKOVA_KOVACONTROL_H
#define QX_LIBKOVA_KOVACONTROL_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>

#include "qx/kernext/records/kxFattrRecords.h"

struct kova_fssnap_handle_t;

// One control command with its five-word block: the command's result,
// errno set from the reply.
int kovaControl(unsigned cmd, uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3);
uint64_t kovaAddr(const void *p);
// File-control command cmd on the open descriptor fd: 0, or -1 with errno
// (EIO when the module's answer carries none).
int kovaFileControl(int fd, int cmd, void *dataP);

// errno := err; -1.
int kovaFail(int err);

// File-control command cmd on the handle's open file, over the handle's
// connection: a walk makes many calls, one connection each would cost
// more than the calls.
int kovaHandleControl(kova_fssnap_handle_t *fsP, int cmd, void *dataP);
// Ends the handle's connection.
void kovaHandleDisconnect(kova_fssnap_handle_t *fsP);

// bytes of zeroed memory below 4 GB, or null (errno ENOMEM); freed with
// the same length.
void *kovaLowAlloc(size_t bytes);
void kovaLowFree(void *p, size_t bytes);
uint32_t kovaAddr32(const void *p);

// The mount point of the Kova file system `device` ("/dev/fs1" or
// "fs1") in one line of /proc/self/mountinfo, its escapes undone; false
// when the line is another mount.
bool kovaMountOfLine(const char *line, const char *device, std::string *mountPointP);

// The handle's record and its name buffers, below 4 GB.
const size_t kHandlePathBytes = 4352;
const size_t kHandleNameBytes = 1024;
struct KovaHandleLow
{
  kova_fssnap_handle rec;
  char path[kHandlePathBytes];
  char name[kHandleNameBytes];
  char snap[kHandleNameBytes];
};

struct kova_fssnap_handle_t
{
  KovaHandleLow *lowP = nullptr;
  int fd = -1;            // an open file of the file system: the commands' way in
  // The connection the calls on the handle's scans and files share, made
  // at the first; one call at a time on it.
  int dev = -1;
  std::mutex devLock;
  uint32_t snapWord = 0;  // the snapshot id the handle names (0: active)
  std::string mountPath;  // found at the first ask
};

#endif
