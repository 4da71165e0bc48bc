// Reading a key file into a list of known-cluster records.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/ClusterInfo.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/qxcomm/SecurityImp.h"

namespace {

// Pieces are read 127 characters at a time.
const int PIECE_LEN = 127;

// A decimal generation number, 0 to 2147483646: 22 when the text is not
// one number, 34 when out of range.
Errno parseGen(const char *v, int32_t *outP)
{
  char *end = nullptr;
  errno = 0;
  long long n = strtoll(v, &end, 10);
  if (end == v || *end != '\0')
    return E_INVAL;
  if (errno == ERANGE || n < 0 || n > 2147483646)
    return E_RANGE;
  *outP = static_cast<int32_t>(n);
  return E_OK;
}

// A cluster id: digits only; 2^63-1 and beyond are out of range.
Errno parseId(const char *v, uint64_t *outP)
{
  if (*v == '\0')
    return E_INVAL;
  for (const char *p = v; *p != '\0'; p++)
    if (!isdigit(static_cast<unsigned char>(*p)))
      return E_INVAL;
  errno = 0;
  long long n = strtoll(v, nullptr, 10);
  if (errno == ERANGE || n == LLONG_MAX)
    return E_RANGE;
  *outP = static_cast<uint64_t>(n);
  return E_OK;
}

// One key line applied to the record being built; the step code of a
// failure in *rcP.
Errno applyPiece(const char *key, const char *value, FILE *fp, SecurityImp *secP, ClusterInfo *ci, int *rcP)
{
  Errno e = E_OK;
  if (strcmp(key, "clusterID") == 0)
  {
    e = parseId(value, &ci->clusterId);
    *rcP = e == E_INVAL ? 8 : 9;
  }
  else if (strcmp(key, "cipherList") == 0)
  {
    if (!secP->isSupportedCipher(value))
    {
      consprintf(stderr, "Unsupported cipherList in authorized_keys file: %s\n", value);
      *rcP = 10;
      return E_INVAL;
    }
    e = ci->setCipherList(value);
    *rcP = 11;
  }
  else if (strcmp(key, "newKeyGenNumber") == 0 || strcmp(key, "committedKeyGenNumber") == 0)
  {
    bool isNew = key[0] == 'n';
    e = parseGen(value, isNew ? &ci->newKeyGenNumber : &ci->committedKeyGenNumber);
    *rcP = (isNew ? 12 : 16) + (e == E_INVAL ? 0 : 1);
  }
  else if (strcmp(key, "newPublicKey") == 0 || strcmp(key, "committedPublicKey") == 0)
  {
    bool isNew = key[0] == 'n';
    PublicKey *k = nullptr;
    e = secP->getKeyFromCfgFile(fp, &k);
    *rcP = isNew ? 14 : 18;
    if (e == E_OK)
    {
      // The generation may come before or after the key: it is kept.
      int32_t gen = isNew ? ci->newKeyGenNumber : ci->committedKeyGenNumber;
      e = isNew ? ci->setNewKey(nullptr, 0, -1) : ci->setCommittedKey(nullptr, 0, -1);
      if (e == E_OK)
        e = isNew ? ci->setNewKey(k->getData(), k->getLen(), gen)
                  : ci->setCommittedKey(k->getData(), k->getLen(), gen);
      *rcP = isNew ? 15 : 19;
      delete k;
    }
  }
  else if (strcmp(key, "newCertificate") == 0 || strcmp(key, "committedCertificate") == 0)
  {
    e = secP->getCertFromCfgFile(fp);
    *rcP = key[0] == 'n' ? 20 : 21;
  }
  return e;
}

}  // namespace

Errno ClusterInfoList::addFromFile(const char *pathP, SecurityImp *secP)
{
  Errno err = E_OK;
  int rc = 0;
  ClusterInfo *ci = nullptr;
  char *piece = static_cast<char *>(malloc(PIECE_LEN + 1));
  FILE *fp = nullptr;
  if (piece == nullptr)
  {
    err = E_NOMEM;
    rc = 1;
  }
  else if ((fp = fopen(pathP, "r")) == nullptr)
  {
    err = KovaErrno(errno);
    rc = 2;
  }
  while (err == E_OK && fgets(piece, PIECE_LEN + 1, fp) != nullptr)
  {
    for (char *p = piece + 1; *p != '\0'; p++)
      if (isspace(static_cast<unsigned char>(*p)))
      {
        *p = '\0';
        break;
      }
    char *eq = strchr(piece, '=');
    if (eq == nullptr)
    {
      err = E_INVAL;
      rc = 4;
      break;
    }
    *eq = '\0';
    const char *key = piece, *value = eq + 1;
    if (strcmp(key, "clusterName") == 0)
    {
      if (ci != nullptr)
        insert(ci);
      ci = new (std::nothrow) ClusterInfo;
      if (ci == nullptr)
      {
        err = E_NOMEM;
        rc = 6;
      }
      else if ((err = ci->setClusterName(value)) != E_OK)
        rc = 7;
      if (ci != nullptr)
        ci->changed = false;
      continue;
    }
    // Values before the first cluster name have no record to go to.
    if (ci == nullptr)
    {
      err = E_INVAL;
      rc = 5;
      break;
    }
    err = applyPiece(key, value, fp, secP, ci, &rc);
    ci->changed = false;
  }
  if (err == E_OK && ci != nullptr)
  {
    insert(ci);
    ci = nullptr;
  }
  delete ci;
  if (fp != nullptr)
    fclose(fp);
  free(piece);
  if (err != E_OK)
    consprintf(stderr, "Unable to load keys from %s, err %d rc %d.\n%s\n", pathP, err, rc,
               strerror(KovaToSystemErrno(err)));
  return err;
}
