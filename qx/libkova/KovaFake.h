// The in-memory fake of the user library (libkova.h) for the unit tests of
// the programs that use it: the same calls, linked in its place, on files
// the test describes.  A file is named by its path (the descriptor calls
// find the path of the descriptor through /proc/self/fd, so a test opens
// real files, or /dev/null, under the names it describes).  Every call is
// recorded; nothing is shared between threads.
#ifndef QX_LIBKOVA_KOVAFAKE_H
#define QX_LIBKOVA_KOVAFAKE_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "qx/kernext/kxFattrRecords.h"

namespace kovafake {

// A directive's refusal: the record type it is written into, the reason
// and its two values.
struct Refusal
{
  uint32_t type = 0;
  int32_t reason = 0;
  int32_t value1 = 0;
  int32_t value2 = 0;
};

struct File
{
  kova_remote_stat stat = {};
  bool directory = false;
  // The ACLs as the module answers them (the length field their length);
  // empty: none (the access ACL then answers its base form, set by the
  // test, and a default ACL 2).
  std::string accessAcl;
  std::string defaultAcl;
  // Errors the calls answer (0: none).
  int attrError = 0;
  int getError = 0;
  int putError = 0;
  int fcntlError = 0;
  int fattrError = 0;
  // The refusals kova_fcntl writes before it fails with fcntlError.
  std::vector<Refusal> refusals;
};

struct Call
{
  std::string name;     // "kova_getacl", "kova_putacl", "kova_fcntl", "qxfattr", "qxattr"
  std::string path;
  int flags = 0;        // the flags or the command
  std::string buffer;   // what the caller handed in
};

// The files by path, and the calls made, in order.
std::map<std::string, File> &files();
std::vector<Call> &calls();
// Forgets every file and call.
void reset();

}  // namespace kovafake

#endif
