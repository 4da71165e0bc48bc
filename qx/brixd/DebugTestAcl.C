// The debug command's ACL data file words: an image stored, a record
// read back, and one garbage collection on the file system's manager
// (DebugTestCommand.h).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/brixd/DebugCommand.h"
#include "qx/brixd/DebugTestCommand.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/acl/AclBlock.h"
#include "qx/fs/acl/AclDataFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const int kNotHandled = debugCmdNotHandled;

// The words after the command's: the file system's name and, when
// `second` is given, one more word that must fit whole.
bool scanWords(const char *after, char (&name)[129], char *second, size_t room)
{
  int end = 0;
  if (second == nullptr)
    return sscanf(after, " %128s", name) == 1;
  char format[32];
  snprintf(format, sizeof format, " %%128s %%%zus%%n", room - 1);
  if (sscanf(after, format, name, second, &end) != 2)
    return false;
  const char next = after[end];
  return next == '\0' || next == ' ' || next == '\t' || next == '\n';
}

// A use of the file system and its ACL data file; null, said, when the
// file system is unknown or not mounted here.
StripeGroup *useWithAclFile(const char *name, AclDataFile **aclPP)
{
  StripeGroup *sgP = debugUseOrSayNotFound(name);
  if (sgP == nullptr)
    return nullptr;
  FileSystem *fsP = sgP->fsP.get();
  // The data file is the only kind of ACL source a mounted file system
  // has.
  *aclPP = fsP != nullptr ? static_cast<AclDataFile *>(fsP->aclDataFileP) : nullptr;
  if (*aclPP == nullptr)
  {
    dprintf("no ACL file for SG \"%s\".\n", name);
    sgP->EndUse();
    return nullptr;
  }
  return sgP;
}

}  // namespace

// "setacl FS DATA": the word stored as an image with its terminating
// byte; the image is checked as any stored one is.
int debugSetaclCommand(const char *, const char *after)
{
  char name[129] = "";
  static_assert(aclMaxDataLen < 16384);
  char *data = static_cast<char *>(malloc(16384));
  if (data == nullptr)
  {
    dprintf("storeAcl returns error %d\n", E_NOMEM);
    return 0;
  }
  int rc = kNotHandled;
  AclDataFile *aclP = nullptr;
  StripeGroup *sgP = nullptr;
  if (!scanWords(after, name, data, 16384))
    dprintf("missing or invalid parameters.\n");
  else if ((sgP = useWithAclFile(name, &aclP)) != nullptr)
  {
    uint32_t ref = 0;
    const Errno err = aclP->storeAcl(static_cast<uint32_t>(strlen(data) + 1), reinterpret_cast<const ACL *>(data), &ref);
    if (err == E_OK)
      dprintf("storeAcl returns acl ref %u\n", ref);
    else
      dprintf("storeAcl returns error %d\n", err);
    sgP->EndUse();
    rc = 0;
  }
  free(data);
  return rc;
}

// "getacl FS REF": the record read and given back.
int debugGetaclCommand(const char *, const char *after)
{
  char name[129] = "", refText[16] = "";
  char *end = nullptr;
  unsigned long ref = 0;
  if (scanWords(after, name, refText, sizeof refText))
    ref = strtoul(refText, &end, 10);
  if (end == nullptr || end == refText || *end != '\0' || refText[0] == '-' || ref > UINT32_MAX)
  {
    dprintf("missing or invalid parameters.\n");
    return kNotHandled;
  }
  AclDataFile *aclP = nullptr;
  StripeGroup *sgP = useWithAclFile(name, &aclP);
  if (sgP == nullptr)
    return kNotHandled;
  AclAccess access;
  const Errno err = aclP->retrieveAcl(static_cast<uint32_t>(ref), &access);
  if (err == E_OK)
  {
    aclP->releaseAcl(&access);
    dprintf("retrieveAcl returns E_OK\n");
  }
  else
    dprintf("retrieveAcl returns error %d\n", err);
  sgP->EndUse();
  return 0;
}

// "collectacl FS": one collection of the ACL data file, on the file
// system's manager only.
int debugCollectaclCommand(const char *, const char *after)
{
  char name[129] = "";
  if (!scanWords(after, name, nullptr, 0))
  {
    dprintf("missing or invalid parameters.\n");
    return kNotHandled;
  }
  AclDataFile *aclP = nullptr;
  StripeGroup *sgP = useWithAclFile(name, &aclP);
  if (sgP == nullptr)
    return kNotHandled;
  int rc = 0;
  if (sgServices.getMgrAddr(sgP) != sgP->myAddr)
  {
    dprintf("Must run this command on mgr node for SG \"%s\".\n", name);
    rc = kNotHandled;
  }
  else if (const Errno err = aclP->garbageCollector(); err == E_OK)
    dprintf("ACL garbage collection completed successfully\n");
  else
    dprintf("ACL garbage collection returned error %d\n", err);
  sgP->EndUse();
  return rc;
}
