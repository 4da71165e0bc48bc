// qxgetacl: prints the ACL of one file or directory as text (AclTools.h).
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qx/cfgmgr/CmdSocketIO.h"
#include "qx/cfgmgr/CommandObj.h"
#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/libkova/libkova.h"
#include "qx/util/AclBuffer.h"
#include "qx/util/AclText.h"
#include "qx/util/AclTools.h"
#include "qx/util/RootRights.h"

namespace getacltool {

const int kSet = 27;
const int kCmdGetAcl = 46;
const int kRemoteBlockMax = 1024;
const int kFlagOwnersGroup = 8;
// The module's kovaAclOwnerIds: a relayed ACL keeps the owning cluster's
// numbers, which its cluster turns into names.
const int kFlagOwnerIds = 0x40;
// The largest buffer a reading asks for: the largest ACL image as the
// module answers it, with its header (the module refuses longer ones).
const uint32_t kReadMax = 2 * aclMaxImage + aclHeaderV1;
// Tries of a reading: the first, and the one with the size it reported.
const int kReadTries = 3;

struct GetAclRun
{
  const char *prog = "";
  FILE *out = stdout;
  bool defaultAcl = false;
  int kinds = 0;
  long remoteLen = -1;
  const char *file = nullptr;
  kova_remote_stat stat = {};
  int argc = 0;
  char **argv = nullptr;
  // What a relay sends: the buffer's bytes.
  const char *relayBufP = nullptr;
  uint32_t relayLen = 0;
};

GetAclRun *hookRun = nullptr;

int usage(const GetAclRun &r)
{
  fprintf(stderr, CatGets(kSet, 93, "Usage: %s [-d] [-k {posix | nfs4 | native}] [-o OutFilename] Filename\n"),
          r.prog);
  return 22;
}

AclListing listingOf(const GetAclRun &r)
{
  AclListing l;
  l.progName = r.prog;
  l.out = r.out;
  l.mode = r.stat.mode;
  l.uid = r.stat.uid;
  l.gid = r.stat.gid;
  l.defaultAcl = r.defaultAcl;
  return l;
}

int parseOptions(GetAclRun &r, int argc, char **argv)
{
  optind = 0;
  opterr = 0;
  for (int c; (c = getopt(argc, argv, "k:o:r:d")) != -1;)
    switch (c)
    {
      case 'd': r.defaultAcl = true; break;
      case 'k':
        if (strcmp(optarg, "posix") == 0)
          r.kinds |= 2;
        else if (strcmp(optarg, "nfs4") == 0)
          r.kinds |= 1;
        else if (strcmp(optarg, "native") == 0)
          r.kinds |= 4;
        else
        {
          fprintf(stderr,
                  CatGets(kSet, 237, "%s: Keyword '%s' is incorrect.  Valid values are 'posix', 'nfs4', 'native'.\n"),
                  r.prog, optarg);
          return 22;
        }
        break;
      case 'o':
      {
        if (r.out != stdout)
          fclose(r.out);
        r.out = fopen(optarg, "w");
        if (r.out == nullptr)
        {
          const int err = errno;
          perror(optarg);
          fprintf(stderr, CatGets(kSet, 230, "%s: Cannot open %s\n"), r.prog, optarg);
          r.out = stdout;
          return err;
        }
        break;
      }
      case 'r':
      {
        char *end = nullptr;
        errno = 0;
        r.remoteLen = strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || r.remoteLen <= 0 || r.remoteLen > long(kReadMax) + 28)
          return usage(r);
        break;
      }
      default: return usage(r);
    }
  if (r.remoteLen >= 0)
    return optind == argc ? 0 : usage(r);
  if (optind != argc - 1 || strcmp(argv[optind], "-") == 0)
    return usage(r);
  r.file = argv[optind];
  return 0;
}

// Remote mode: the buffer and its file record from standard input.
int printRemote(GetAclRun &r)
{
  const size_t len = size_t(r.remoteLen);
  char *p = static_cast<char *>(malloc(len));
  if (p == nullptr)
  {
    fprintf(stderr, CatGets(kSet, 219, "%s: Cannot allocate %d byte buffer for ACL\n"), r.prog,
            static_cast<int>(len));
    return 12;
  }
  if (fread(p, 1, len, stdin) != len)
  {
    perror("error reading remote ACL buffer");
    free(p);
    return 32;
  }
  uint32_t field = 0;
  memcpy(&field, p, len >= sizeof field ? sizeof field : 0);
  if (len < sizeof(kova_remote_stat) + aclXferHeader || uint64_t(field) + sizeof(kova_remote_stat) != len)
  {
    free(p);
    return 22;
  }
  memcpy(&r.stat, p + field, sizeof r.stat);
  AclListing l = listingOf(r);
  l.remote = true;
  const int rc = printAcl(p, field, l);
  free(p);
  return rc;
}

// The relayed get: the buffer and the record out, the text back.
Errno relayHook(CommandObj *cmdP, int)
{
  GetAclRun &r = *hookRun;
  const int fd = cmdP->connection();
  std::string block(r.relayBufP, r.relayLen);
  block.append(reinterpret_cast<const char *>(&r.stat), sizeof r.stat);
  if (sendDataBlock(fd, block.data(), static_cast<int>(block.size())) != 0)
    return E_IO;
  char text[kRemoteBlockMax];
  int n = 0;
  while (recvDataBlockInto(fd, text, sizeof text, &n) == E_OK && n > 0)
    fwrite(text, 1, size_t(n), r.out);
  fflush(r.out);
  return E_OK;
}

int relay(GetAclRun &r, const char *bufP, uint32_t len)
{
  hookRun = &r;
  r.relayBufP = bufP;
  r.relayLen = len;
  const int rc = runRelayAsRoot(r.prog, kCmdGetAcl, &r.stat, r.argc, r.argv, relayHook);
  if (rc < 0)
    return EPERM;
  if (rc != 0)
    fprintf(stderr, "remoteParseOutput: %s\n", strerror(rc));
  return rc;
}

int readFailed(const GetAclRun &r, int err)
{
  switch (err)
  {
    case ENOENT: fprintf(stderr, CatGets(kSet, 217, "%s: Cannot find %s\n"), r.prog, r.file); return 2;
    case EACCES: fprintf(stderr, CatGets(kSet, 222, "%s: Authorization failure\n"), r.prog); return 13;
    case ENOTDIR:
      fprintf(stderr, CatGets(kSet, 218, "%s: %s is not a directory (-d not valid)\n"), r.prog, r.file);
      return 20;
    default:
      fprintf(stderr, "qxgetacl: %s\n", strerror(err));
      fprintf(stderr, CatGets(kSet, 220, "%s: Failure reading ACL (rc=%d)\n"), r.prog, err);
      return err;
  }
}

// Reads the ACL, growing the buffer to the size the library reports.
int readAndPrint(GetAclRun &r)
{
  int flags = r.kinds | ((r.stat.flags & kRemoteStatOtherDomain) != 0 ? kFlagOwnerIds : 0);
  if (const struct passwd *pw = getpwuid(r.stat.uid); pw != nullptr && pw->pw_gid == r.stat.gid)
    flags |= kFlagOwnersGroup;
  uint32_t size = kAclBufferStart;
  for (int tries = 0; tries < kReadTries; tries++)
  {
    char *p = static_cast<char *>(calloc(1, size));
    if (p == nullptr)
    {
      fprintf(stderr, CatGets(kSet, 219, "%s: Cannot allocate %d byte buffer for ACL\n"), r.prog,
              static_cast<int>(size));
      return 12;
    }
    aclStore32(p, aclOffLength, size);
    const uint16_t version = aclVersionPosix;
    memcpy(p + aclOffVersion, &version, sizeof version);
    p[aclOffKind] = static_cast<char>(r.defaultAcl ? kAclDefault : kAclAccess);
    const int err = kova_getacl(r.file, flags, p) == 0 ? 0 : errno;
    if (err != 0 && err != ENOSPC && !(err == ENOENT && r.defaultAcl))
    {
      free(p);
      return readFailed(r, err);
    }
    const uint32_t need = aclLoad32(p, aclOffLength);
    if (need > size)
    {
      free(p);
      if (need > kReadMax)
        return readFailed(r, EFBIG);
      size = need;
      continue;
    }
    int rc = 0;
    if (err == ENOSPC)
      rc = readFailed(r, err);
    else if ((r.stat.flags & kRemoteStatOtherDomain) != 0)
      rc = relay(r, p, need);
    else
    {
      AclListing l = listingOf(r);
      l.noDefault = err == ENOENT;
      rc = printAcl(p, size, l);
    }
    free(p);
    return rc;
  }
  return readFailed(r, ENOSPC);
}

int run(GetAclRun &r, int argc, char **argv)
{
  if (int rc = parseOptions(r, argc, argv); rc != 0)
    return rc;
  if (r.remoteLen >= 0)
  {
    giveUpRootRights();
    return printRemote(r);
  }
  if (qxattr(r.file, REMOTE_STAT, &r.stat, nullptr) < 0)
  {
    const int err = errno;
    perror(r.file);
    fprintf(stderr, CatGets(kSet, 230, "%s: Cannot open %s\n"), r.prog, r.file);
    return err;
  }
  if ((r.stat.flags & kRemoteStatOtherDomain) == 0)
    giveUpRootRights();
  return readAndPrint(r);
}

}  // namespace getacltool

int getAclTool(int argc, char **argv)
{
  dropRootRights();
  InitPelixNLS();
  getacltool::GetAclRun r;
  r.prog = toolBaseName(argc > 0 ? argv[0] : "qxgetacl");
  r.argc = argc;
  r.argv = argv;
  const int rc = getacltool::run(r, argc, argv);
  if (r.out != stdout)
    fclose(r.out);
  fflush(stdout);
  return rc;
}
