// Known-cluster records and their lists.  The key file reader is in
// ClusterKeyFile.C.
#include "qx/cfgmgr/ClusterInfo.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/DebugOutput.h"

namespace {

// A copy of `len` bytes, or null; *failedP set when memory ran out.
unsigned char *copyBytes(const unsigned char *p, uint32_t len, bool *failedP)
{
  if (p == nullptr || len == 0)
    return nullptr;
  auto *c = static_cast<unsigned char *>(malloc(len));
  if (c == nullptr)
    *failedP = true;
  else
    memcpy(c, p, len);
  return c;
}

char *copyText(const char *t, bool *failedP)
{
  if (t == nullptr)
    return nullptr;
  char *c = strdup(t);
  if (c == nullptr)
    *failedP = true;
  return c;
}

}  // namespace

ClusterInfo::ClusterInfo(const ClusterInfo &o)
  : clusterId(o.clusterId), tcpPort(o.tcpPort), committedKeyGenNumber(o.committedKeyGenNumber),
    committedKeyLen(o.committedKeyLen), newKeyGenNumber(o.newKeyGenNumber), newKeyLen(o.newKeyLen)
{
  clusterNameP = copyText(o.clusterNameP, &copyFailed);
  committedKeyP = copyBytes(o.committedKeyP, o.committedKeyLen, &copyFailed);
  newKeyP = copyBytes(o.newKeyP, o.newKeyLen, &copyFailed);
  cipherListP = copyText(o.cipherListP, &copyFailed);
  if (committedKeyP == nullptr)
    committedKeyLen = 0;
  if (newKeyP == nullptr)
    newKeyLen = 0;
}

ClusterInfo::~ClusterInfo()
{
  free(clusterNameP);
  free(committedKeyP);
  free(newKeyP);
  free(cipherListP);
}

Errno ClusterInfo::setClusterName(const char *nameP)
{
  LOGASSERT_TEXT(nameP != nullptr, "nameP != __null");
  return setString(&clusterNameP, nameP);
}

Errno ClusterInfo::setString(char **fieldPP, const char *valueP)
{
  if (*fieldPP != nullptr && strcmp(*fieldPP, valueP) == 0)
    return E_OK;
  char *c = strdup(valueP);
  if (c == nullptr)
    return E_NOMEM;
  free(*fieldPP);
  *fieldPP = c;
  changed = true;
  return E_OK;
}

Errno ClusterInfo::setKey(unsigned char **keyPP, uint32_t *lenP, int32_t *genP, const unsigned char *keyP,
                          uint32_t len, int32_t gen)
{
  if (keyP == nullptr)
  {
    free(*keyPP);
    *keyPP = nullptr;
    *lenP = 0;
    *genP = -1;
    return E_OK;
  }
  // The same key under another generation is still the same key.
  if (*keyPP != nullptr && *lenP == len && memcmp(*keyPP, keyP, len) == 0)
    return E_OK;
  bool failed = false;
  unsigned char *c = copyBytes(keyP, len, &failed);
  if (failed)
    return E_NOMEM;
  free(*keyPP);
  *keyPP = c;
  *lenP = c != nullptr ? len : 0;
  *genP = gen;
  changed = true;
  return E_OK;
}

Errno ClusterInfo::setCommittedKey(const unsigned char *keyP, uint32_t len, int32_t gen)
{
  return setKey(&committedKeyP, &committedKeyLen, &committedKeyGenNumber, keyP, len, gen);
}

Errno ClusterInfo::setNewKey(const unsigned char *keyP, uint32_t len, int32_t gen)
{
  return setKey(&newKeyP, &newKeyLen, &newKeyGenNumber, keyP, len, gen);
}

Errno ClusterInfo::setCipherList(const char *listP)
{
  if (listP == nullptr)
  {
    free(cipherListP);
    cipherListP = nullptr;
    return E_OK;
  }
  return setString(&cipherListP, listP);
}

void ClusterInfoList::insert(ClusterInfo *ciP)
{
  ciP->nextP = headP;
  headP = ciP;
}

namespace {

// What add and update set: the name and the cipher list only when given.
Errno setValues(ClusterInfo *ci, const char *nameP, int32_t port, int32_t cGen, uint32_t cLen,
                const unsigned char *cKeyP, int32_t nGen, uint32_t nLen, const unsigned char *nKeyP,
                const char *cipherListP)
{
  ci->tcpPort = port;
  Errno e = nameP != nullptr ? ci->setClusterName(nameP) : E_OK;
  if (e == E_OK)
    e = ci->setCommittedKey(cKeyP, cLen, cGen);
  if (e == E_OK)
    e = ci->setNewKey(nKeyP, nLen, nGen);
  if (e == E_OK && cipherListP != nullptr)
    e = ci->setCipherList(cipherListP);
  return e;
}

}  // namespace

Errno ClusterInfoList::add(const char *nameP, uint64_t id, int32_t port, int32_t cGen, uint32_t cLen,
                           const unsigned char *cKeyP, int32_t nGen, uint32_t nLen, const unsigned char *nKeyP,
                           const char *cipherListP)
{
  if (contains(id))
    return E_OK;
  auto *ci = new (std::nothrow) ClusterInfo;
  if (ci == nullptr)
    return E_NOMEM;
  ci->clusterId = id;
  Errno e = setValues(ci, nameP, port, cGen, cLen, cKeyP, nGen, nLen, nKeyP, cipherListP);
  if (e != E_OK)
  {
    delete ci;
    return e;
  }
  ci->changed = false;
  insert(ci);
  return E_OK;
}

Errno ClusterInfoList::update(const char *nameP, uint64_t id, int32_t port, int32_t cGen, uint32_t cLen,
                              const unsigned char *cKeyP, int32_t nGen, uint32_t nLen, const unsigned char *nKeyP,
                              const char *cipherListP)
{
  ClusterInfo *ci = find(id);
  if (ci == nullptr)
    return add(nameP, id, port, cGen, cLen, cKeyP, nGen, nLen, nKeyP, cipherListP);
  return setValues(ci, nameP, port, cGen, cLen, cKeyP, nGen, nLen, nKeyP, cipherListP);
}

template <typename Pred> void ClusterInfoList::removeIf(Pred pred)
{
  ClusterInfo **pp = &headP;
  while (*pp != nullptr)
  {
    ClusterInfo *c = *pp;
    if (pred(c))
    {
      *pp = c->nextP;
      delete c;
    }
    else
      pp = &c->nextP;
  }
}

Errno ClusterInfoList::remove(uint64_t id)
{
  if (!contains(id))
    return E_INVAL;
  bool done = false;
  removeIf([&](ClusterInfo *c) {
    if (done || c->clusterId != id)
      return false;
    done = true;
    return true;
  });
  return E_OK;
}

void ClusterInfoList::removeAllBut(uint64_t id)
{
  removeIf([&](ClusterInfo *c) { return c->clusterId != id; });
}

void ClusterInfoList::removeUnseen()
{
  removeIf([](ClusterInfo *c) { return !c->seen; });
}

void ClusterInfoList::removeAll()
{
  removeIf([](ClusterInfo *) { return true; });
}

bool ClusterInfoList::contains(uint64_t id) const
{
  return find(id) != nullptr;
}

bool ClusterInfoList::contains(int32_t gen, uint32_t len, const unsigned char *keyP) const
{
  for (ClusterInfo *c = headP; c != nullptr; c = c->nextP)
  {
    if (c->committedKeyP != nullptr && c->committedKeyLen == len && memcmp(c->committedKeyP, keyP, len) == 0 &&
        (gen == 0 || c->committedKeyGenNumber == gen))
      return true;
    if (c->newKeyP != nullptr && c->newKeyLen == len && memcmp(c->newKeyP, keyP, len) == 0 &&
        c->newKeyGenNumber == gen)
      return true;
  }
  return false;
}

ClusterInfo *ClusterInfoList::find(const char *nameP) const
{
  LOGASSERT_TEXT(nameP != nullptr, "nameP != __null");
  for (ClusterInfo *c = headP; c != nullptr; c = c->nextP)
    if (c->clusterNameP != nullptr && strcasecmp(c->clusterNameP, nameP) == 0)
      return c;
  return nullptr;
}

ClusterInfo *ClusterInfoList::find(uint64_t id) const
{
  for (ClusterInfo *c = headP; c != nullptr; c = c->nextP)
    if (c->clusterId == id)
      return c;
  return nullptr;
}

void ClusterInfoList::dump() const
{
  dprintf("clusterName               port cKeyGen nKeyGen cipherList\n");
  for (ClusterInfo *c = headP; c != nullptr; c = c->nextP)
    dprintf("%-24s %4d %7d %7d %-10s\n", c->clusterNameP != nullptr ? c->clusterNameP : "", c->tcpPort,
            c->committedKeyGenNumber, c->newKeyGenNumber, c->cipherListP != nullptr ? c->cipherListP : "EMPTY");
}
