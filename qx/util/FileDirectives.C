// The directive buffer and the reasons' messages (FileDirectives.h).
#include "qx/util/FileDirectives.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/classes/basic/Catalog.h"

namespace {

const int kDirectiveSet = 27;
const int kDirectiveOut = 2;

}  // namespace

void DirectiveBuffer::add(const void *recP, uint32_t len)
{
  bytes.append(static_cast<const char *>(recP), len);
  records++;
  kovaFcntlHeader_t h;
  memcpy(&h, bytes.data(), sizeof h);
  h.totalLength = static_cast<uint32_t>(bytes.size());
  memcpy(bytes.data(), &h, sizeof h);
}

DirectiveBuffer::DirectiveBuffer(const AttrChange &c)
{
  kovaFcntlHeader_t h = {sizeof h, kFcntlVersion, 0, 0};
  bytes.assign(reinterpret_cast<const char *>(&h), sizeof h);
  if (c.replication)
  {
    kovaSetReplication_t r = {};
    r.head = {sizeof r, FCNTL_SET_REPLICATION};
    r.metaReplicas = c.metaReplicas;
    r.maxMetaReplicas = c.maxMetaReplicas;
    r.dataReplicas = c.dataReplicas;
    r.maxDataReplicas = c.maxDataReplicas;
    add(&r, sizeof r);
  }
  if (c.pool)
  {
    // The name with its NUL, padded with zeros to a multiple of 8.
    const uint32_t nameBytes = static_cast<uint32_t>((c.poolName.size() + 8) / 8 * 8);
    std::string rec(sizeof(kovaSetStoragePool_t) + nameBytes, '\0');
    kovaSetStoragePool_t p = {};
    p.head = {static_cast<uint32_t>(rec.size()), FCNTL_SET_STORAGE_POOL};
    memcpy(rec.data(), &p, sizeof p);
    memcpy(rec.data() + sizeof p, c.poolName.data(), c.poolName.size());
    add(rec.data(), static_cast<uint32_t>(rec.size()));
  }
  if (c.restripe)
  {
    kovaRestripeData_t s = {};
    s.head = {sizeof s, FCNTL_RESTRIPE};
    s.flags = c.restripeOptions;
    add(&s, sizeof s);
  }
}

DirectiveBuffer::DirectiveBuffer(uint32_t restripeGoal)
{
  kovaFcntlHeader_t h = {sizeof h, kFcntlVersion, 0, 0};
  bytes.assign(reinterpret_cast<const char *>(&h), sizeof h);
  kovaRestripeData_t s = {};
  s.head = {sizeof s, FCNTL_RESTRIPE};
  s.flags = restripeGoal;
  add(&s, sizeof s);
}

int32_t *DirectiveBuffer::reasonsAt(uint32_t type)
{
  for (size_t at = sizeof(kovaFcntlHeader_t); at + sizeof(kovaFcntlRecordHead) <= bytes.size();)
  {
    kovaFcntlRecordHead head;
    memcpy(&head, bytes.data() + at, sizeof head);
    if (head.length < sizeof head || at + head.length > bytes.size())
      return nullptr;
    if (head.type == type)
    {
      const size_t off = type == FCNTL_SET_REPLICATION    ? offsetof(kovaSetReplication_t, reason)
                         : type == FCNTL_SET_STORAGE_POOL ? offsetof(kovaSetStoragePool_t, reason)
                                                          : offsetof(kovaRestripeData_t, reason);
      return reinterpret_cast<int32_t *>(bytes.data() + at + off);
    }
    at += head.length;
  }
  return nullptr;
}

bool DirectiveBuffer::has(uint32_t type) const
{
  return const_cast<DirectiveBuffer *>(this)->reasonsAt(type) != nullptr;
}

void DirectiveBuffer::clearReasons()
{
  for (uint32_t type : {FCNTL_SET_REPLICATION, FCNTL_SET_STORAGE_POOL, FCNTL_RESTRIPE})
    if (int32_t *p = reasonsAt(type); p != nullptr)
      memset(p, 0, 3 * sizeof(int32_t));
}

bool DirectiveBuffer::reasonOf(uint32_t type, int32_t reason[3]) const
{
  const int32_t *p = const_cast<DirectiveBuffer *>(this)->reasonsAt(type);
  if (p == nullptr)
    return false;
  memcpy(reason, p, 3 * sizeof(int32_t));
  return true;
}

bool printReasonMessage(int32_t reason, const int32_t v[3], const AttrChangeTexts &t)
{
  const char *pool = t.pool != nullptr ? t.pool : "";
  switch (reason)
  {
    case 1: (void)printCLEM(kDirectiveOut, CLEM_RANGE, t.m != nullptr ? t.m : "", "-m", v[1], v[2]); return true;
    case 2: (void)printCLEM(kDirectiveOut, CLEM_RANGE, t.M != nullptr ? t.M : "", "-M", v[1], v[2]); return true;
    case 3: (void)printCLEM(kDirectiveOut, CLEM_RANGE, t.r != nullptr ? t.r : "", "-r", v[1], v[2]); return true;
    case 4: (void)printCLEM(kDirectiveOut, CLEM_RANGE, t.R != nullptr ? t.R : "", "-R", v[1], v[2]); return true;
    case 5: fputs(CatGets(kDirectiveSet, 208, "-M and -R are only valid for zero length files.\n"), stderr); return true;
    case 6:
      if (t.m != nullptr && atoi(t.m) > v[1])
        fprintf(stderr, CatGets(kDirectiveSet, 209, "'-m %s' exceeds number of failure groups for metadata '%d'.\n"), t.m,
                v[1]);
      else if (t.r != nullptr && atoi(t.r) > v[2])
        fprintf(stderr, CatGets(kDirectiveSet, 210, "'-r %s' exceeds number of failure groups for data '%d'.\n"), t.r, v[2]);
      else
        fputs(CatGets(kDirectiveSet, 150, "File replication exceeds number of failure groups in destination storage pool.\n"),
              stderr);
      return true;
    case 7: fprintf(stderr, CatGets(kDirectiveSet, 140, "Incorrect storage pool name '%s'.\n"), pool); return true;
    case 8: fprintf(stderr, CatGets(kDirectiveSet, 141, "File cannot be assigned to storage pool '%s'.\n"), pool); return true;
    case 9:
      fprintf(stderr, CatGets(kDirectiveSet, 142, "Directory cannot be assigned to storage pool '%s'.\n"), pool);
      return true;
    case 10:
      fprintf(stderr, CatGets(kDirectiveSet, 143, "Symbolic link cannot be assigned to storage pool '%s'.\n"), pool);
      return true;
    case 11:
      fprintf(stderr, CatGets(kDirectiveSet, 144, "System file cannot be assigned to storage pool '%s'.\n"), pool);
      return true;
    case 12: fputs(CatGets(kDirectiveSet, 147, "Storage pools have not been enabled for this file system.\n"), stderr); return true;
    case 13: fputs(CatGets(kDirectiveSet, 148, "Change storage pool is not permitted.\n"), stderr); return true;
    case 14: fputs(CatGets(kDirectiveSet, 194, "Desired replication exceeds number of failure groups.\n"), stderr); return true;
    case 15: fputs(CatGets(kDirectiveSet, 195, "Insufficient space in one of the replica failure groups.\n"), stderr); return true;
    case 16: fputs(CatGets(kDirectiveSet, 196, "Insufficient space to properly balance file.\n"), stderr); return true;
    case 17: fputs(CatGets(kDirectiveSet, 197, "Too many disks unavailable to properly balance file.\n"), stderr); return true;
    case 18: fputs(CatGets(kDirectiveSet, 198, "All replicas of a data block were previously deleted.\n"), stderr); return true;
    default: return false;
  }
}
