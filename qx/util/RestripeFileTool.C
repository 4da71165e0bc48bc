// qxrestripefile (AttrTools.h).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/libkova/libkova.h"
#include "qx/util/AclTools.h"
#include "qx/util/AttrTools.h"
#include "qx/util/FileDirectives.h"

namespace restripetool {

const int kSet = 27;
const int kOut = 2;
const int kUsageExit = 1;
const int kNamesLine = 1025;

void usage(const char *prog)
{
  fprintf(stderr, CatGets(kSet, 88, "Usage: %s {-m | -r | -p | -b}{[ -F FilenameFile] | Filename[ Filename...]}\n"),
          prog);
}

struct RestripeRun
{
  const char *prog = "";
  uint32_t goal = 0;
  int goals = 0;
  const char *namesFile = nullptr;
  int firstFile = 0;  // 0: none
};

int commandLineError(const RestripeRun &r)
{
  usage(r.prog);
  return kUsageExit;
}

// The arguments left to right: 0 or the exit.
int scan(RestripeRun &r, int argc, char **argv)
{
  for (int i = 1; i < argc && r.firstFile == 0; i++)
  {
    const char *a = argv[i];
    const uint32_t bit = strcmp(a, "-m") == 0 ? kRestripeMetadata : strcmp(a, "-r") == 0 ? kRestripeReplication
                         : strcmp(a, "-p") == 0 ? kRestripePlacement : strcmp(a, "-b") == 0 ? kRestripeBalance : 0;
    if (bit != 0)
    {
      if ((r.goal & bit) != 0)
      {
        (void)printCLEM(kOut, CLEM_OPT_TWICE, a);
        return commandLineError(r);
      }
      r.goal |= bit;
      r.goals++;
    }
    else if (strcmp(a, "-F") == 0)
    {
      if (r.namesFile != nullptr)
      {
        (void)printCLEM(kOut, CLEM_OPT_TWICE, a);
        return commandLineError(r);
      }
      if (i + 1 >= argc)
      {
        (void)printCLEM(kOut, CLEM_VALUE_MISSING, a);
        return commandLineError(r);
      }
      r.namesFile = argv[++i];
    }
    else if (strcmp(a, "-h") == 0 || strcmp(a, "-?") == 0 || strcmp(a, "--help") == 0 || strcmp(a, "--") == 0)
      return commandLineError(r);
    else if (a[0] == '-')
    {
      (void)printCLEM(kOut, CLEM_BAD_OPTION, a);
      return commandLineError(r);
    }
    else
      r.firstFile = i;
  }
  // Options after the first name are names to the scan above; a name that
  // looks like an option is refused, as an option there would be.
  for (int i = r.firstFile > 0 ? r.firstFile + 1 : argc; i < argc; i++)
    if (argv[i][0] == '-')
    {
      (void)printCLEM(kOut, CLEM_BAD_OPTION, argv[i]);
      return commandLineError(r);
    }
  if (r.goals == 0 || (r.namesFile == nullptr && r.firstFile == 0))
  {
    (void)printCLEM(kOut, CLEM_TOO_FEW_ARGS);
    return commandLineError(r);
  }
  if (r.goals > 1 || (r.namesFile != nullptr && r.firstFile != 0))
  {
    (void)printCLEM(kOut, CLEM_TOO_MANY_ARGS);
    return commandLineError(r);
  }
  return 0;
}

// One file: 0, or 1 when it failed.
int restripe(const RestripeRun &r, DirectiveBuffer &buf, const char *name)
{
  const int fd = open(name, O_RDONLY | O_NONBLOCK);
  if (fd < 0)
  {
    fprintf(stderr, "%s: %s: %s\n", name, CatGets(kSet, 206, "Open failed"), strerror(errno));
    return 1;
  }
  buf.clearReasons();
  int failed = 0;
  if (kova_fcntl(fd, buf.data()) != 0)
  {
    const int err = errno;
    int32_t v[3] = {};
    (void)buf.reasonOf(FCNTL_RESTRIPE, v);
    fprintf(stderr, "%s: ", name);
    const bool known = v[0] == 12 || (v[0] >= 14 && v[0] <= 18);
    if (!known || !printReasonMessage(v[0], v, AttrChangeTexts{}))
    {
      fprintf(stderr, "%s: ", CatGets(kSet, 146, "Restripe file data failed"));
      (void)printErrnoMsg(kOut, KovaErrno(err), nullptr);
    }
    failed = 1;
  }
  close(fd);
  (void)r;
  return failed;
}

}  // namespace restripetool

int restripeFileTool(int argc, char **argv)
{
  InitPelixNLS();
  restripetool::RestripeRun r;
  r.prog = toolBaseName(argc > 0 ? argv[0] : "qxrestripefile");
  if (int rc = restripetool::scan(r, argc, argv); rc != 0)
    return rc;
  DirectiveBuffer buf(r.goal);
  int failures = 0;
  if (r.namesFile == nullptr)
  {
    for (int i = r.firstFile; i < argc; i++)
      failures += restripetool::restripe(r, buf, argv[i]);
    return failureStatus(failures);
  }
  FILE *names = fopen(r.namesFile, "r");
  if (names == nullptr)
  {
    fprintf(stderr, "%s: %s: %s\n", r.namesFile, CatGets(restripetool::kSet, 206, "Open failed"), strerror(errno));
    (void)printCLEM(restripetool::kOut, CLEM_BAD_VALUE, r.namesFile, "-F");
    return 22;
  }
  char line[restripetool::kNamesLine];
  while (fgets(line, sizeof line, names) != nullptr)
  {
    if (char *nl = strchr(line, '\n'); nl != nullptr)
      *nl = '\0';
    failures += restripetool::restripe(r, buf, line);
  }
  fclose(names);
  return failureStatus(failures);
}
