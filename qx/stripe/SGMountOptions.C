// The mount flags a mount option list sets, and the root-squash identity
// of a remote cluster's file system.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/textParse.h"
#include "qx/stripe/StripeGroup.h"

void (*StripeGroup::pendingMountDumpP)(const PendingVfsMount *pmP) = nullptr;

namespace {

// An option value is taken up to this many characters.
const size_t OptionValueLen = 63;

// Whether the item appears; *zeroP whether its value is exactly "0" (an
// item without a value counts as another value).
bool findItem(const char *list, const char *name, bool *zeroP)
{
  char value[OptionValueLen + 1];
  if (parseOptions(list, name, value, sizeof value) == nullptr)
    return false;
  *zeroP = strcmp(value, "0") == 0;
  return true;
}

// A decimal number of at most 64 bits, the whole text.
bool decimal(const char *s, uint64_t *vP)
{
  if (*s < '0' || *s > '9')
    return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno != 0 || *end != '\0')
    return false;
  *vP = v;
  return true;
}

}  // namespace

void StripeGroup::scanMountOptions(const char *optionsP, unsigned allowRootSquash)
{
  if (optionsP == nullptr)
    return;
  bool zero = false;
  // Applied in this order: a later item wins over an earlier one.
  if (findItem(optionsP, "noatime", &zero))
    noAtime = 1;
  if (findItem(optionsP, "atime", &zero))
    noAtime = zero ? 1 : 0;
  if (findItem(optionsP, "mtime", &zero))
    approxMtime = zero ? 1 : 0;
  if (findItem(optionsP, "nomtime", &zero))
    approxMtime = 1;
  if (findItem(optionsP, "nfssync", &zero))
    nfsSync = zero ? 0 : 1;
  if (findItem(optionsP, "nonfssync", &zero))
    nfsSync = 0;
  if (findItem(optionsP, "acl", &zero))
    aclEnabled = zero ? 0 : 1;
  if (findItem(optionsP, "noacl", &zero))
    aclEnabled = 0;
  if (findItem(optionsP, "xattr", &zero))
    xattrEnabled = zero ? 0 : 1;
  if (findItem(optionsP, "noxattr", &zero))
    xattrEnabled = 0;
  ClusterConfiguration *ccP = homeClusterP.get();
  char value[OptionValueLen + 1];
  if (allowRootSquash && ccP != nullptr && ccP->clusterIdx != 0 &&
      parseOptions(optionsP, "rootSquash", value, sizeof value) != nullptr)
    parseRootSquashOptions(value);
}

void StripeGroup::parseRootSquashOptions(char *valueP)
{
  char *colon = strchr(valueP, ':');
  uint64_t uid = 0, gid = 0;
  if (colon != nullptr)
    *colon = '\0';
  if (colon == nullptr || !decimal(valueP, &uid) || !decimal(colon + 1, &gid))
  {
    if (colon != nullptr)
      *colon = ':';
    consprintf(stdout, "Ignoring rootSquash value \"%s\" of %s: not uid:gid\n", valueP, getName());
    return;
  }
  *colon = ':';
  rootSquashUid = static_cast<uint32_t>(uid);
  rootSquashGid = static_cast<uint32_t>(gid);
  rootSquash = 1;
}
