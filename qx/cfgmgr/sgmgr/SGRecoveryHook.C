// The recovery hook script of a file system: before a node blocks its
// token traffic for a recovery it runs "kovarecover" (or
// "kovarecover.scr") of the configuration directory with the file
// system's name, the phase and the failed nodes' numbers, and waits for
// it.  A missing or not executable script runs nothing; what the script
// does and how it ends is its own business.
#include "qx/cfgmgr/sgmgr/SGMgr.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SigChildNotify.h"

namespace {

const int HookPathMax = 1024;
const int NumberTextMax = 12;

// The executable script, or false.
bool findHookScript(char *pathP)
{
  const char *dirP = ConfigDirP != nullptr ? ConfigDirP : ".";
  for (const char *nameP : {"kovarecover", "kovarecover.scr"})
  {
    int len = snprintf(pathP, HookPathMax, "%s/%s", dirP, nameP);
    if (len > 0 && len < HookPathMax && access(pathP, X_OK) == 0)
      return true;
  }
  return false;
}

void cannotRun(const char *pathP, int e)
{
  consprintf(stderr, CatGets(1, 250, "File %s could not be run:\n"), pathP);
  consprintf(stderr, "%s\n", strerror(e));
}

}  // namespace

Errno CallSGRecoveryHookScript(StripeGroup *sgP, int phase, const NodeAddr *nodesP, int n)
{
  char path[HookPathMax];
  if (sgP == nullptr || n < 0 || n > MaxNodesPerStripeGroup || !findHookScript(path))
    return E_OK;
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  // The path, the name, the phase, the numbers and the closing null.
  auto **argv = new (std::nothrow) char *[static_cast<size_t>(n) + 4];
  auto *numbers = new (std::nothrow) char[(static_cast<size_t>(n) + 1) * NumberTextMax];
  if (argv == nullptr || numbers == nullptr)
  {
    delete[] argv;
    delete[] numbers;
    cannotRun(path, ENOMEM);
    return E_NOMEM;
  }
  int k = 0;
  argv[k++] = path;
  argv[k++] = const_cast<char *>(sgP->getFullName());
  snprintf(numbers, NumberTextMax, "%d", phase);
  argv[k++] = numbers;
  for (int i = 0; i < n; i++)
  {
    int number = -1;
    if (ccP == nullptr || ccP->getNodeNo(nodesP[i], &number, false) != E_OK || number < 0)
      continue;
    char *textP = numbers + static_cast<size_t>(i + 1) * NumberTextMax;
    snprintf(textP, NumberTextMax, "%d", number);
    argv[k++] = textP;
  }
  argv[k] = nullptr;
  Errno err = E_OK;
  int pid = SCN.fork("recovery hook script");
  if (pid == 0)
  {
    execvp(path, argv);
    const int e = errno;
    fprintf(stderr, CatGets(1, 250, "File %s could not be run:\n"), path);
    fprintf(stderr, "%s\n", strerror(e));
    _exit(e);
  }
  if (pid < 0)
  {
    const int e = errno;
    cannotRun(path, e);
    err = KovaErrno(e);
  }
  else
  {
    int status = 0;
    (void)SCN.waitpid(pid, &status);
  }
  delete[] argv;
  delete[] numbers;
  return err;
}
