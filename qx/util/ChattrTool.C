// qxchattr (AttrTools.h).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/kernext/records/kxFattrRecords.h"
#include "qx/libkova/libkova.h"
#include "qx/util/AclTools.h"
#include "qx/util/AttrTools.h"
#include "qx/util/FileDirectives.h"

namespace chattrtool {

const int kSet = 27;
const int kOut = 2;
const int kUsageExit = 1;
// The direct-I/O attribute's kind and name.
const uint32_t kDirectIoKind = 3;
const size_t kPoolNameMax = 255;

void usage(int, const char *prog)
{
  fprintf(stderr,
          CatGets(kSet, 84,
                  "Usage: %s [ -m MetadataReplicas ] [ -M MaxMetadataReplicas ]\n"
                  "                [ -r DataReplicas ] [ -R MaxDataReplicas ]\n"
                  "                [ -P DataPoolName ] [ -D { yes | no } ]\n"
                  "                [ -I { yes | defer } ] Filename[ Filename...]\n"),
          prog);
}

struct ChattrRun
{
  const char *prog = "";
  AttrChange change;
  AttrChangeTexts texts;
  bool directIoGiven = false;
  int directIo = 0;
  bool restripeGiven = false;
  bool restripeNow = true;
  int firstFile = 0;
};

// -m and -r: an integer other than 0; -M and -R: 1 or 2.  0 or the exit.
int replicaValue(const char *prog, const char *option, const char *value, bool isMax, int32_t *outP)
{
  int v = 0;
  if (validate_and_cvt_int(kOut, option, value, &v, 0, isMax ? 1 : 0, 1, 2, 1) != E_OK)
    return kUsageExit;
  if (!isMax && v == 0)
  {
    (void)printCLEM(kOut, CLEM_BAD_VALUE, "0", option);
    return kUsageExit;
  }
  (void)prog;
  *outP = v;
  return 0;
}

int parseOptions(ChattrRun &r, int argc, char **argv)
{
  unsigned seen[128] = {};
  optind = 0;
  opterr = 1;
  for (int c; (c = getopt(argc, argv, "r:R:m:M:D:I:P:?")) != -1;)
  {
    if (c == '?')
    {
      usage(kOut, r.prog);
      return kUsageExit;
    }
    const char opt[3] = {'-', static_cast<char>(c), '\0'};
    if (dup_opt_chk(kOut, &seen[c], opt, usage, r.prog, -1) != E_OK)
      return kUsageExit;
    int rc = 0;
    switch (c)
    {
      case 'm': rc = replicaValue(r.prog, opt, optarg, false, &r.change.metaReplicas); r.texts.m = optarg; break;
      case 'M': rc = replicaValue(r.prog, opt, optarg, true, &r.change.maxMetaReplicas); r.texts.M = optarg; break;
      case 'r': rc = replicaValue(r.prog, opt, optarg, false, &r.change.dataReplicas); r.texts.r = optarg; break;
      case 'R': rc = replicaValue(r.prog, opt, optarg, true, &r.change.maxDataReplicas); r.texts.R = optarg; break;
      case 'P':
        if (strlen(optarg) > kPoolNameMax)
        {
          errno = ENAMETOOLONG;
          perror("-P");
          return kUsageExit;
        }
        r.change.pool = true;
        r.change.poolName = optarg;
        r.texts.pool = optarg;
        break;
      case 'D':
        r.directIoGiven = true;
        rc = validate_and_cvt_no_yes(kOut, opt, optarg, &r.directIo) == E_OK ? 0 : kUsageExit;
        break;
      case 'I':
      {
        int choice = -1;
        r.restripeGiven = true;
        rc = validate_and_cvt_str_choice(kOut, opt, optarg, &choice, "defer", "yes", nullptr) == E_OK ? 0 : kUsageExit;
        r.restripeNow = choice == 1;
        break;
      }
      default: break;
    }
    if (rc != 0)
      return rc;
  }
  r.change.replication = r.texts.m != nullptr || r.texts.M != nullptr || r.texts.r != nullptr || r.texts.R != nullptr;
  const bool anything = r.change.replication || r.change.pool || r.directIoGiven || r.restripeGiven;
  if (!anything || optind >= argc)
  {
    (void)printCLEM(kOut, CLEM_TOO_FEW_ARGS);
    usage(kOut, r.prog);
    return kUsageExit;
  }
  r.firstFile = optind;
  r.change.restripe = (r.change.replication || r.change.pool || r.restripeGiven) && r.restripeNow;
  r.change.restripeOptions = (r.change.replication ? kRestripeReplication : 0) | (r.change.pool ? kRestripePlacement : 0);
  if (r.change.restripeOptions == 0)
    r.change.restripeOptions = kRestripeBalance;
  return 0;
}

// The messages of a refused directive buffer; false when the program is to
// end (a reason the table does not know).
bool reportRefusal(const ChattrRun &r, const DirectiveBuffer &buf, int err)
{
  static const struct
  {
    uint32_t type;
    int number;
    const char *text;
  } kinds[] = {{FCNTL_SET_REPLICATION, 207, "Set replication failed"},
               {FCNTL_SET_STORAGE_POOL, 145, "Set storage pool failed"},
               {FCNTL_RESTRIPE, 146, "Restripe file data failed"}};
  bool anyReason = false;
  for (const auto &k : kinds)
  {
    int32_t v[3];
    if (!buf.reasonOf(k.type, v) || v[0] == 0)
      continue;
    anyReason = true;
    if (!printReasonMessage(v[0], v, r.texts))
    {
      fprintf(stderr, "%s: %s\n", CatGets(kSet, k.number, k.text),
              strerror(k.type == FCNTL_SET_REPLICATION ? err : v[0]));
      return false;
    }
  }
  if (!anyReason)
    fprintf(stderr, "%s: %s\n", CatGets(kSet, 149, "bxchattr failed"), strerror(err));
  return true;
}

// The direct-I/O attribute block: its pointers are 32-bit addresses, so
// the block lies in the program's static data.
int setDirectIo(int fd, int value)
{
  static char name[] = "DIRECTIO";
  static char byte;
  static qxxattr entry;
  static qxxattrs block;
  byte = static_cast<char>(value);
  const uintptr_t n = reinterpret_cast<uintptr_t>(name), b = reinterpret_cast<uintptr_t>(&byte),
                  e = reinterpret_cast<uintptr_t>(&entry);
  if (n > UINT32_MAX || b > UINT32_MAX || e > UINT32_MAX)
    return EFAULT;
  entry = {static_cast<uint32_t>(n), 8, static_cast<uint32_t>(b), 1};
  block = {kDirectIoKind, 1, static_cast<uint32_t>(e)};
  return qxfattr(fd, XATTR_SET, &block, nullptr);
}

}  // namespace chattrtool

int chattrTool(int argc, char **argv)
{
  InitPelixNLS();
  chattrtool::ChattrRun r;
  r.prog = toolBaseName(argc > 0 ? argv[0] : "qxchattr");
  if (int rc = chattrtool::parseOptions(r, argc, argv); rc != 0)
    return rc;
  DirectiveBuffer buf(r.change);
  int failures = 0;
  for (int i = r.firstFile; i < argc; i++)
  {
    const char *name = argv[i];
    const int fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
    {
      fprintf(stderr, "%s: %s: %s\n", name, CatGets(chattrtool::kSet, 206, "Open failed"), strerror(errno));
      failures++;
      continue;
    }
    if (!buf.empty())
    {
      buf.clearReasons();
      if (kova_fcntl(fd, buf.data()) != 0)
      {
        const int err = errno;
        fprintf(stderr, "%s: ", name);
        failures++;
        if (!chattrtool::reportRefusal(r, buf, err))
        {
          close(fd);
          return failureStatus(failures);
        }
      }
    }
    if (r.directIoGiven)
      if (int rc = chattrtool::setDirectIo(fd, r.directIo); rc != 0)
      {
        fprintf(stderr, "%s: %s: %s\n", name, CatGets(chattrtool::kSet, 137, "Set DIRECTIO failed"), strerror(rc));
        failures++;
      }
    close(fd);
  }
  return failureStatus(failures);
}

int failureStatus(int failures)
{
  return failures > 255 ? 255 : failures;
}
