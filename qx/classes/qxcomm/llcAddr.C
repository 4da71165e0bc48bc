// The link layer's addresses (see llcAddr.h).
#include "qx/classes/qxcomm/llcAddr.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/NodeInterfaces.h"
#include "qx/tasking/ConfigSettings.h"

IpArrayX llc_my_addr_list;
IpAddr llc_my_addr;
IpAddr llc_my_mask;
LlcClPattern *llc_my_clpatterns;
static int nClPatterns;

bool llcIsPrivate(IpAddr a)
{
  uint32_t w = a.value();
  uint8_t o[4];
  memcpy(o, &w, sizeof(o));
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

char *pattern2regex(const char *pattern)
{
  size_t len = strlen(pattern);
  char *out = new (std::nothrow) char[2 * len + 4];
  if (out == nullptr)
    return nullptr;
  char *o = out;
  *o++ = '^';
  const char *p = pattern;
  if (*p == '+')
  {
    p++;
    size_t n = strlen(p);
    memcpy(o, p, n);
    o += n;
  }
  else
  {
    while (*p != '\0')
    {
      char c = *p++;
      if (strchr("$()+.^{|", c) != nullptr)
      {
        *o++ = '\\';
        *o++ = c;
      }
      else if (c == '*')
      {
        *o++ = '.';
        *o++ = '*';
      }
      else if (c == '?')
        *o++ = '.';
      else if (c == ';')
        *o++ = '|';
      else if (c == '[')
      {
        // A bracket expression is copied as it is: an optional "^", the
        // first character even when it is "]", then up to the closing "]".
        const char *q = p;
        if (*q == '^')
          q++;
        if (*q != '\0')
          q++;
        while (*q != '\0' && *q != ']')
          q++;
        if (*q == '\0')
          break;  // unterminated: the output ends here
        *o++ = '[';
        memcpy(o, p, size_t(q - p + 1));
        o += q - p + 1;
        p = q + 1;
      }
      else if (c == '\\')
      {
        if (*p == '\0')
          break;
        char n = *p++;
        if (strchr("^.[$()|*+?{\\", n) != nullptr)
          *o++ = '\\';
        *o++ = n;
      }
      else
        *o++ = c;
    }
  }
  *o++ = '$';
  *o = '\0';
  return out;
}

static void freePatterns()
{
  for (int i = 0; i < nClPatterns; i++)
    if (llc_my_clpatterns[i].text != nullptr)
    {
      delete[] llc_my_clpatterns[i].text;
      regfree(&llc_my_clpatterns[i].re);
    }
  delete[] llc_my_clpatterns;
  llc_my_clpatterns = nullptr;
  nClPatterns = 0;
}

static bool sameNet(IpAddr a, IpAddr b, IpAddr mask)
{
  return ((a.value() ^ b.value()) & mask.value()) == 0;
}

[[nodiscard]] Errno llc_set_my_addr(IpAddr addr)
{
  llc_my_addr = addr;
  freePatterns();
  llc_my_addr_list.clear();
  int nIf = llc_my_interfaces.count();
  llc_my_clpatterns = new (std::nothrow) LlcClPattern[nIf + 1];
  if (llc_my_clpatterns == nullptr)
    return E_NOMEM;
  nClPatterns = nIf + 1;

  Errno result = E_OK;
  int nPublic = 0;
  const char *setting = qxcSubnetsP != nullptr ? qxcSubnetsP : "";
  char *copy = strdup(setting);
  if (copy == nullptr)
    return E_NOMEM;
  char *save = nullptr;
  for (char *word = strtok_r(copy, " \t\r\n", &save); word != nullptr;
       word = strtok_r(nullptr, " \t\r\n", &save))
  {
    char *pattern = strchr(word, '/');
    if (pattern != nullptr)
      *pattern++ = '\0';
    IpAddr subnet;
    Errno err = subnet.parse(word);
    if (err != E_OK)
    {
      consprintf(stderr, CatGets(5, 9, "Bad \"subnets\" configuration: invalid subnet \"%s\".\n"), word);
      result = err;
      continue;
    }
    regex_t re;
    if (pattern != nullptr)
    {
      char *expr = pattern2regex(pattern);
      if (expr == nullptr)
      {
        result = E_NOMEM;
        continue;
      }
      int rc = regcomp(&re, expr, REG_EXTENDED | REG_ICASE | REG_NOSUB);
      delete[] expr;
      if (rc != 0)
      {
        consprintf(stderr,
                   CatGets(5, 10, "Bad \"subnets\" configuration: invalid cluster name pattern \"%s\".\n"),
                   pattern);
        result = E_INVAL;
        continue;
      }
    }
    int ifIdx = -1;
    for (int i = 0; i < nIf && ifIdx < 0; i++)
      if (sameNet(subnet, llc_my_interfaces.at(i), llc_my_interfaces.maskAt(i)))
        ifIdx = i;
    if (ifIdx < 0)
    {
      if (pattern != nullptr)
        regfree(&re);
      continue;
    }
    IpAddr ifAddr = llc_my_interfaces.at(ifIdx);
    Errno addErr = llc_my_addr_list.addip(ifAddr, llc_my_interfaces.maskAt(ifIdx));
    int slot = llc_my_addr_list.find(ifAddr);
    if (addErr != E_OK || slot < 0 || slot >= nClPatterns)
    {
      if (pattern != nullptr)
        regfree(&re);
      result = addErr != E_OK ? addErr : E_NOMEM;
      continue;
    }
    if (pattern != nullptr)
    {
      LlcClPattern &pat = llc_my_clpatterns[slot];
      if (pat.text != nullptr)
      {
        delete[] pat.text;
        regfree(&pat.re);
      }
      pat.text = new (std::nothrow) char[strlen(pattern) + 1];
      if (pat.text == nullptr)
      {
        regfree(&re);
        result = E_NOMEM;
      }
      else
      {
        strcpy(pat.text, pattern);
        pat.re = re;
      }
    }
    if (!llcIsPrivate(subnet))
      nPublic++;
  }
  free(copy);

  int mine = llc_my_addr_list.find(addr);
  if (mine < 0)
  {
    // An address that is no local interface (127.0.0.1 before the
    // interfaces were read, for one) keeps no mask.
    int ifIdx = llc_my_interfaces.find(addr);
    // A full list keeps the mask unknown, as for a foreign address.
    if (ifIdx >= 0 && llc_my_addr_list.addip(addr, llc_my_interfaces.maskAt(ifIdx)) == E_OK)
      mine = llc_my_addr_list.find(addr);
  }
  if (mine >= 0)
    llc_my_mask = llc_my_addr_list.maskAt(mine);
  if (llcIsPrivate(addr) && nPublic > 0)
  {
    char ip[IPADDR_STRLEN];
    consprintf(stderr,
               CatGets(5, 11,
                       "Bad \"subnets\" configuration: primary IP address %s is on a private "
                       "subnet.\nUse a public IP address instead.\n"),
               IpAddr::tostring(addr, ip));
    return E_INVAL;
  }
  return result;
}

bool llcChooseAddrs(IpAddr primary, const IpAddr *xaddrs, int nx, bool sameCluster,
                    const char *peerClusterName, IpAddr *srcP, IpAddr *dstP)
{
  // The peer's primary address as the last published one is not an extra
  // address.
  int nExtra = nx;
  if (nExtra > 0 && xaddrs[nExtra - 1] == primary)
    nExtra--;
  const char *name = peerClusterName != nullptr ? peerClusterName : "";
  for (int i = 0; i < llc_my_addr_list.count(); i++)
  {
    IpAddr local = llc_my_addr_list.at(i);
    IpAddr mask = llc_my_addr_list.maskAt(i);
    for (int j = 0; j < nExtra; j++)
    {
      if (!sameNet(xaddrs[j], local, mask))
        continue;
      bool chosen = !llcIsPrivate(local) || sameCluster;
      if (!chosen && i < nClPatterns && llc_my_clpatterns[i].text != nullptr)
        chosen = regexec(&llc_my_clpatterns[i].re, name, 0, nullptr, 0) == 0;
      if (chosen)
      {
        *srcP = local;
        *dstP = xaddrs[j];
        return true;
      }
    }
  }
  int n = llc_my_addr_list.count();
  *srcP = n > 0 ? llc_my_addr_list.at(n - 1) : llc_my_addr;
  *dstP = primary;
  for (int j = 0; j < nExtra; j++)
    if (xaddrs[j] == primary)
      *dstP = xaddrs[nExtra - 1];
  return sameNet(*srcP, *dstP, llc_my_mask);
}
