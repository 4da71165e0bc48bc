// qxputacl: sets the ACL of one file or directory from its text (AclTools.h).
#include <errno.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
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

namespace putacltool {

const int kSet = 27;
const int kCmdPutAcl = 47;
const int kRemoteTextPiece = 1023;
const int kRemoteAnswerMax = 1024;
// The hook's result for an answer that is remote error text.
const Errno kRemoteError = 93;

struct PutAclRun
{
  const char *prog = "";
  FILE *in = stdin;
  bool defaultAcl = false;
  bool remote = false;
  const char *file = nullptr;
  kova_remote_stat stat = {};
  // What a relay brought back: the buffer, or none.
  std::string relayed;
  bool relayedAcl = false;
  int argc = 0;
  char **argv = nullptr;
};

PutAclRun *hookRun = nullptr;

int usage(const PutAclRun &r)
{
  fprintf(stderr, CatGets(kSet, 91, "Usage: %s [-d] [-i InFilename] Filename\n"), r.prog);
  return 22;
}

// The peer of the command connection, by name or address.
std::string peerName(int fd)
{
  struct sockaddr_in a = {};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0 || a.sin_family != AF_INET)
    return "?";
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<struct sockaddr *>(&a), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
    return host;
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&a.sin_addr);
  char text[32];
  snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

// The exchange of a relayed put: the record and the text out, the answer
// back.
Errno relayHook(CommandObj *cmdP, int)
{
  PutAclRun &r = *hookRun;
  const int fd = cmdP->connection();
  fprintf(stderr, CatGets(kSet, 239, "%s: this command will run on a remote node, %s\n"), r.prog,
          peerName(fd).c_str());
  if (sendDataBlock(fd, &r.stat, sizeof r.stat) != 0)
    return E_IO;
  char line[kRemoteTextPiece + 1];
  // An empty block ends the text: a line that reads as empty (a NUL
  // first) is not sent.
  while (fgets(line, sizeof line, r.in) != nullptr)
    if (const int n = static_cast<int>(strlen(line)); n > 0 && sendDataBlock(fd, line, n) != 0)
      return E_IO;
  if (sendDataBlock(fd, nullptr, 0) != 0)
    return E_IO;
  char answer[kRemoteAnswerMax + 1];
  int n = 0;
  Errno err = recvDataBlockInto(fd, answer, kRemoteAnswerMax, &n);
  if (err != E_OK && err != E_NOENT)
    return err;
  if (err == E_OK && n >= 8 && strncmp(answer, "success.", 8) == 0)
  {
    char *acl = nullptr;
    int len = 0;
    err = recvDataBlock(fd, &acl, &len);
    if (err == E_NOENT)
      return E_OK;
    if (err != E_OK)
      return err;
    uint32_t field = 0;
    if (len >= 4)
      memcpy(&field, acl, sizeof field);
    const bool whole = len >= static_cast<int>(aclXferHeader) && field == static_cast<uint32_t>(len);
    if (whole)
    {
      r.relayed.assign(acl, size_t(len));
      r.relayedAcl = true;
    }
    free(acl);
    return whole ? E_OK : E_INVAL;
  }
  // Remote error text: it and every further block.
  for (; err == E_OK; err = recvDataBlockInto(fd, answer, kRemoteAnswerMax, &n))
    fwrite(answer, 1, size_t(n), stderr);
  return kRemoteError;
}

int relay(PutAclRun &r)
{
  hookRun = &r;
  // The tool's own arguments go with the command.
  const int rc = runRelayAsRoot(r.prog, kCmdPutAcl, &r.stat, r.argc, r.argv, relayHook);
  if (rc < 0)
    return EPERM;
  // The hook's own answer to remote error text, as the exchange's result.
  if (rc == KovaToSystemErrno(kRemoteError))
    return 22;
  if (rc != 0)
  {
    fprintf(stderr, "remoteParseInput: %s\n", strerror(rc));
    return rc;
  }
  return 0;
}

int apply(const PutAclRun &r, AclBuffer &buf)
{
  // A relayed ACL holds the owning cluster's numbers already (the
  // module's kovaAclOwnerIds).
  const int ownerIds = 0x40;
  if (kova_putacl(r.file, (r.stat.flags & kRemoteStatOtherDomain) != 0 ? ownerIds : 0, buf.data()) == 0)
    return 0;
  const int err = errno;
  switch (err)
  {
    case EPERM: case EACCES: fprintf(stderr, CatGets(kSet, 222, "%s: Authorization failure\n"), r.prog); break;
    case ENOENT: fprintf(stderr, CatGets(kSet, 217, "%s: Cannot find %s\n"), r.prog, r.file); break;
    case ENOTDIR:
      fprintf(stderr, CatGets(kSet, 218, "%s: %s is not a directory (-d not valid)\n"), r.prog, r.file);
      break;
    case EINVAL:
      fprintf(stderr, CatGets(kSet, 223, "%s: Incorrect, duplicate, or missing access control entry detected\n"),
              r.prog);
      break;
    default: fprintf(stderr, CatGets(kSet, 221, "%s: Failure writing ACL (rc=%d)\n"), r.prog, err); break;
  }
  return err;
}

// Remote mode's answer on standard output.
int answerRemote(const AclBuffer &buf, bool none)
{
  const uint32_t len = none ? 0 : buf.length();
  errno = 0;
  const bool ok = fputs("success.\n", stdout) >= 0 && fwrite(&len, sizeof len, 1, stdout) == 1 &&
                  (len == 0 || fwrite(buf.data(), 1, len, stdout) == len) && fflush(stdout) == 0;
  return ok ? 0 : errno != 0 ? errno : EIO;
}

int parseOptions(PutAclRun &r, int argc, char **argv)
{
  optind = 0;
  opterr = 0;
  for (int c; (c = getopt(argc, argv, "i:dr")) != -1;)
    switch (c)
    {
      case 'i':
        if (r.in != stdin)
          fclose(r.in);
        // Opened as the caller: the effective id is the caller's already.
        r.in = fopen(optarg, "r");
        if (r.in == nullptr)
        {
          const int err = errno;
          r.in = stdin;
          perror(optarg);
          fprintf(stderr, CatGets(kSet, 230, "%s: Cannot open %s\n"), r.prog, optarg);
          return err;
        }
        break;
      case 'd': r.defaultAcl = true; break;
      case 'r': r.remote = true; break;
      default: return usage(r);
    }
  if (!r.remote)
  {
    if (optind != argc - 1 || strcmp(argv[optind], "-") == 0)
      return usage(r);
    r.file = argv[optind];
  }
  else if (optind != argc)
    return usage(r);
  return 0;
}

int run(PutAclRun &r, int argc, char **argv)
{
  if (int rc = parseOptions(r, argc, argv); rc != 0)
    return rc;
  if (r.remote)
  {
    giveUpRootRights();
    errno = 0;
    if (fread(&r.stat, sizeof r.stat, 1, r.in) != 1)
    {
      const int err = errno != 0 ? errno : EIO;
      perror("rsbuf read");
      return err;
    }
  }
  else if (qxattr(r.file, REMOTE_STAT, &r.stat, nullptr) < 0)
  {
    const int err = errno;
    perror(r.file);
    fprintf(stderr, CatGets(kSet, 230, "%s: Cannot open %s\n"), r.prog, r.file);
    return err;
  }
  else if ((r.stat.flags & kRemoteStatOtherDomain) != 0)
  {
    if (int rc = relay(r); rc != 0 || !r.relayedAcl)
      return rc;
    AclBuffer buf(kAclAccess);
    if (!buf.ok() || buf.capacity() < r.relayed.size())
      return 12;
    memcpy(buf.data(), r.relayed.data(), r.relayed.size());
    return apply(r, buf);
  }
  else
    giveUpRootRights();
  const bool dir = (r.stat.mode & kModeTypeMask) == kModeTypeDirectory;
  if (r.defaultAcl && !dir)
  {
    fprintf(stderr, CatGets(kSet, 218, "%s: %s is not a directory (-d not valid)\n"), r.prog,
            r.file != nullptr ? r.file : "");
    return 20;
  }
  AclBuffer buf(r.defaultAcl ? kAclDefault : kAclAccess);
  if (!buf.ok())
  {
    fprintf(stderr, CatGets(kSet, 219, "%s: Cannot allocate %d byte buffer for ACL\n"), r.prog,
            static_cast<int>(kAclBufferStart));
    return 12;
  }
  AclTextParser parser(buf, dir, r.defaultAcl, r.prog, stderr);
  if (int rc = parser.parse(r.in); rc != 0)
    return rc;
  const bool none = !parser.sawNFSv4() && buf.entries() == 0;
  if (r.remote)
    return answerRemote(buf, none);
  return none ? 0 : apply(r, buf);
}

}  // namespace putacltool

const char *toolBaseName(const char *path)
{
  const char *slash = path != nullptr ? strrchr(path, '/') : nullptr;
  return slash != nullptr ? slash + 1 : path != nullptr ? path : "";
}

std::string remoteStatArgument(const void *remStatP)
{
  kova_remote_stat s;
  memcpy(&s, remStatP, sizeof s);
  char text[24];
  snprintf(text, sizeof text, "%08X:%08X", s.sgId[0], s.sgId[1]);
  return text;
}

int runRelayAsRoot(const char *prog, int code, const void *remStatP, int argc, char **argv,
                   CommandObj::Hook hook)
{
  const std::string arg = remoteStatArgument(remStatP);
  CommandObj cmd;
  if (!takeRootRights())
  {
    fprintf(stderr, "%s: cannot take root rights for the relay\n", prog);
    return -1;
  }
  connectToDaemon();
  const int rc = cmd.runCommand(code, arg.c_str(), argc, argv, hook, nullptr, 0);
  giveUpRootRights();
  return rc;
}

int putAclTool(int argc, char **argv)
{
  dropRootRights();
  InitPelixNLS();
  putacltool::PutAclRun r;
  r.prog = toolBaseName(argc > 0 ? argv[0] : "qxputacl");
  r.argc = argc;
  r.argv = argv;
  const int rc = putacltool::run(r, argc, argv);
  if (r.in != stdin)
    fclose(r.in);
  fflush(stdout);
  return rc;
}
