// Reading and building the user-id remapping messages.
#include "qx/cfgmgr/UidRemapMsgs.h"

#include <string.h>

#include "qx/tasking/MBRemapParms.h"

namespace {

uint32_t word(const char *p, bool swap)
{
  uint32_t w;
  memcpy(&w, p, sizeof w);
  return swap ? __builtin_bswap32(w) : w;
}

void readArgs(const char *p, bool swap, uidRemapArgs *aP)
{
  memcpy(aP, p, sizeof *aP);
  aP->nUids = word(p + 4, swap);
  aP->nGids = word(p + 8, swap);
}

void append(std::string *s, const void *p, size_t n)
{
  s->append(static_cast<const char *>(p), n);
}

}  // namespace

Errno readUidRemap(const char *dataP, uint32_t len, bool swap, UidRemapRequest *outP)
{
  if (dataP == nullptr || len < sizeof(uidRemapArgs) + 1)
    return E_INVAL;
  if (memchr(dataP + sizeof(uidRemapArgs), '\0', len - sizeof(uidRemapArgs)) == nullptr)
    return E_INVAL;
  readArgs(dataP, swap, &outP->args);
  outP->namesP = dataP + sizeof(uidRemapArgs);
  return E_OK;
}

Errno readUidReverseMap(const char *dataP, uint32_t len, bool swap, UidReverseMapRequest *outP)
{
  if (dataP == nullptr || len < sizeof(uidRemapArgs))
    return E_INVAL;
  uidRemapArgs a;
  readArgs(dataP, swap, &a);
  uint32_t room = (len - uint32_t(sizeof a)) / 4;
  if (a.nUids > 1 || a.nGids > 1 || a.nUids + a.nGids > room)
    return E_INVAL;
  outP->args = a;
  outP->uids.clear();
  outP->gids.clear();
  const char *p = dataP + sizeof a;
  for (uint32_t i = 0; i < a.nUids; i++, p += 4)
    outP->uids.push_back(word(p, swap));
  for (uint32_t i = 0; i < a.nGids; i++, p += 4)
    outP->gids.push_back(word(p, swap));
  return E_OK;
}

Errno readUidRemapReply(const char *dataP, uint32_t len, bool swap, std::vector<uint32_t> *numbersP)
{
  if (dataP == nullptr || len < 4)
    return E_INVAL;
  uint32_t count = word(dataP, swap);
  if (count > (len - 4) / 4)
    return E_INVAL;
  numbersP->clear();
  for (uint32_t i = 0; i < count; i++)
    numbersP->push_back(word(dataP + 4 + 4 * i, swap));
  return E_OK;
}

Errno applyRemappedIds(const std::vector<uint32_t> &numbers, ext_cred_t *credP)
{
  if (numbers.size() < 2)
    return E_INVAL;
  credP->uid = numbers[0];
  credP->gid = numbers[1];
  size_t groups = numbers.size() - 2;
  if (groups > size_t(EXT_CRED_MAX_GROUPS))
    groups = EXT_CRED_MAX_GROUPS;
  credP->ngroups = static_cast<uint16_t>(groups);
  for (size_t i = 0; i < groups; i++)
    credP->groups[i] = numbers[2 + i];
  return E_OK;
}

std::string buildUidRemap(uint32_t nGids, const std::string &names)
{
  uidRemapArgs a = {0, {0, 0, 0}, 1, nGids};
  std::string s;
  append(&s, &a, sizeof a);
  s += names;
  s += '\0';
  return s;
}

std::string buildUidReverseMap(const std::vector<uint32_t> &uids, const std::vector<uint32_t> &gids)
{
  uidRemapArgs a = {1, {0, 0, 0}, uint32_t(uids.size()), uint32_t(gids.size())};
  std::string s;
  append(&s, &a, sizeof a);
  for (const std::vector<uint32_t> *v : {&uids, &gids})
    for (uint32_t id : *v)
      append(&s, &id, sizeof id);
  return s;
}
