// A configuration's authentication settings: its default cipher list,
// the keys of its key file, the cipher list between two clusters and the
// check of a peer's key.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/qxcomm/SecurityImp.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/classes/basic/logAssert.h"

const char *ClusterConfiguration::sslDir = "/var/brix/ssl";

namespace {

bool sameList(const char *a, const char *b)
{
  return strcasecmp(a, b) == 0;
}

}  // namespace

void ClusterConfiguration::keyFilePath(char *bufP, size_t size) const
{
  if (isLocal())
    snprintf(bufP, size, "%s/authorized_keys", sslDir);
  else
    snprintf(bufP, size, "%s/known_cluster.%s", sslDir, clusterName.get() != nullptr ? clusterName.get() : "");
}

void ClusterConfiguration::resetSecurity()
{
  free(defaultCipherListP);
  defaultCipherListP = nullptr;
  keyList.removeAll();
}

Errno ClusterConfiguration::initSecurity()
{
  securityMutex.acquire();
  char path[512];
  keyFilePath(path, sizeof(path));
  Errno err = E_OK;
  if (isLocal())
  {
    if (defaultCipherListP != nullptr)
    {
      securityMutex.release();
      return E_OK;
    }
    defaultCipherListP = strdup(cfgCipherList != nullptr ? cfgCipherList : "EMPTY");
  }
  else
  {
    resetSecurity();
    defaultCipherListP = strdup(access(path, R_OK) == 0 ? "UNKNOWN" : "EMPTY");
  }
  if (defaultCipherListP == nullptr)
    err = E_NOMEM;
  if (err == E_OK && authIsRequiredM())
  {
    if (secImpP == nullptr)
      err = E_NOMEM;
    if (err == E_OK)
      err = secImpP->loadLibrary();
    // A list the library cannot use would fail every handshake: refused
    // at start, naming the setting.
    if (err == E_OK && isLocal() && !sameList(defaultCipherListP, "AUTHONLY") &&
        !secImpP->isSupportedCipher(defaultCipherListP))
    {
      consprintf(stderr, "cipherlist %s names no cipher the TLS library supports.\n", defaultCipherListP);
      err = E_SEC_KEYFILE;
    }
    if (err == E_OK)
      err = secImpP->loadKeys();
    if (err == E_OK)
      err = keyList.addFromFile(path, secImpP);
  }
  if (err != E_OK)
    resetSecurity();
  securityMutex.release();
  return err;
}

Errno ClusterConfiguration::refreshAllKnownClusters()
{
  Errno last = E_OK;
  for (int i = 1; i < maxClusters; i++)
  {
    ClusterConfiguration *ccP = ClusterTablePP[i];
    if (ccP == nullptr)
      continue;
    Errno err = ccP->initSecurity();
    if (err != E_OK)
      last = err;
  }
  return last;
}

bool ClusterConfiguration::authIsRequiredM()
{
  LOGASSERT_TEXT(defaultCipherListP != nullptr, "defaultCipherListP != __null");
  return !sameList(defaultCipherListP, "EMPTY");
}

bool ClusterConfiguration::authIsRequired()
{
  securityMutex.acquire();
  bool r = defaultCipherListP != nullptr && authIsRequiredM();
  securityMutex.release();
  return r;
}

bool ClusterConfiguration::securityIsRequired(const char *cipherListP)
{
  LOGASSERT_TEXT(cipherListP != nullptr, "cipherListP != __null");
  return !sameList(cipherListP, "EMPTY") && !sameList(cipherListP, "AUTHONLY");
}

char *ClusterConfiguration::getCipherListCopy(const char *connectingP, const char *acceptingP)
{
  LOGASSERT_TEXT(connectingP != nullptr && acceptingP != nullptr, "cluster names given");
  // The clusters of a remote configuration are learnt when it joins; none
  // is kept yet, so only the local key list answers.
  if (!isLocal())
    return nullptr;
  securityMutex.acquire();
  ClusterInfo *c = keyList.find(connectingP);
  ClusterInfo *a = keyList.find(acceptingP);
  const char *pick = nullptr;
  if (c != nullptr && a != nullptr && c->cipherListP != nullptr && a->cipherListP != nullptr)
    pick = sameList(c->cipherListP, "AUTHONLY") ? a->cipherListP : c->cipherListP;
  char *copy = pick != nullptr ? strdup(pick) : nullptr;
  securityMutex.release();
  return copy;
}

char *ClusterConfiguration::getCipherListCopy(const char *clusterNameP)
{
  if (!isLocal() || clusterNameP == nullptr)
    return nullptr;
  securityMutex.acquire();
  ClusterInfo *c = keyList.find(clusterNameP);
  char *copy = c != nullptr && c->cipherListP != nullptr ? strdup(c->cipherListP) : nullptr;
  securityMutex.release();
  return copy;
}

void ClusterConfiguration::freeCipherListCopy(char *listP)
{
  free(listP);
}

int32_t ClusterConfiguration::getKeyGenNumber(const char *clusterNameP)
{
  if (clusterNameP == nullptr)
    return -1;
  securityMutex.acquire();
  ClusterInfo *c = keyList.find(clusterNameP);
  int32_t gen = c == nullptr ? -1 : c->newKeyGenNumber != -1 ? c->newKeyGenNumber : c->committedKeyGenNumber;
  securityMutex.release();
  return gen;
}

int ClusterConfiguration::isAuthorized(secureConn_t *sconnP, int32_t gen)
{
  PublicKey *k = nullptr;
  if (secImpP == nullptr || sconnP == nullptr || secImpP->getKeyFromConn(sconnP, &k) != E_OK || k == nullptr)
    return 0;
  securityMutex.acquire();
  int ok = keyList.contains(gen, k->getLen(), k->getData()) ? 1 : 0;
  securityMutex.release();
  delete k;
  return ok;
}

Errno ClusterConfiguration::refreshAuthorizedKeys()
{
  if (!isLocal())
    return E_INVAL;
  char path[512];
  keyFilePath(path, sizeof(path));
  securityMutex.acquire();
  keyList.removeAll();
  Errno err = secImpP != nullptr ? keyList.addFromFile(path, secImpP) : E_NOMEM;
  if (err == E_OK && isCfgMgr())
    err = spreadMemberKeys_m();
  securityMutex.release();
  return err;
}

namespace {

// The authentication command (AuthCommand.C) is served wherever the
// settings it reloads are.
const bool authCommandRegistered = (setCmdHandler(45, runQXAuth), true);

}  // namespace
