// The ACL text the ACL tools read and print: one entry per line for a
// classic (POSIX) ACL, "type:name:rwxc"; after a line "#NFSv4 ACL", NFSv4
// entries of an entry line "type:name:summary:allow|deny[:flag...]"
// followed by a two-line permission block of fourteen marks.  The text
// qxgetacl prints is what qxputacl reads back unchanged.  Messages come
// from the catalogue, set 27, each with the program's name first.
#ifndef QX_UTIL_ACLTEXT_H
#define QX_UTIL_ACLTEXT_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "qx/util/AclBuffer.h"

// The mode word's file type of a directory.
constexpr uint32_t kModeTypeMask = 0xF000;
constexpr uint32_t kModeTypeDirectory = 0x4000;

// Reads ACL text into a buffer.  Lines of up to 4095 characters.
class AclTextParser
{
 public:
  // directory: the target is a directory; defaultAcl: -d was given.
  AclTextParser(AclBuffer &buf, bool directory, bool defaultAcl, const char *progName, FILE *errOut);

  // Reads the input to its end: 0, or the status after the messages (22
  // for a text refused, 12 when the buffer could not grow).
  int parse(FILE *in);
  // Whether the input switched to the NFSv4 grammar.
  bool sawNFSv4() const { return nfs4; }

  // The parts, for the tests: one classic line, one NFSv4 entry line, one
  // joined permission block; 0 or the status.
  int classicLine(const std::string &raw);
  int nfs4EntryLine(const std::string &raw, kova_ace_v4 *eP);
  int nfs4Block(const std::string &raw, const std::string &joined, kova_ace_v4 *eP);

 private:
  int incorrect(const std::string &raw);
  int nfs4Lines(FILE *in);
  bool nextLine(FILE *in, std::string *lineP);

  AclBuffer &buf;
  bool directory;
  bool defaultAcl;
  const char *prog;
  FILE *err;
  bool nfs4 = false;
};

// The printing of an ACL buffer that kova_getacl gave (or a remote
// requester sent), for the file of that mode and owners.
struct AclListing
{
  const char *progName = "";
  FILE *out = stdout;
  FILE *err = stderr;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool defaultAcl = false;  // -d
  bool noDefault = false;   // -d and the directory has no default ACL
  bool remote = false;      // printed for a requester of another cluster
};
// The buffer of bufLen readable bytes (its length field is not trusted
// beyond them): the status (0, or 2 for -d with an NFSv4 ACL).
int printAcl(const char *bufP, uint32_t bufLen, const AclListing &l);

// The permission block of an NFSv4 mask as printed (the MKDIR mark "-"
// on a file), and with blanks, tabs and line breaks removed.
std::string nfs4PermissionBlock(uint32_t mask, bool directory);
// The block of fourteen marks, in the order of kNFSv4MarkBits.
std::string nfs4BlockOfMarks(const char *marks);
std::string withoutBlanks(const std::string &s);

#endif
