// The patch command's dispatch and help, and its inode forms (DbPatch.h).
#include "qx/debug/DbPatch.h"

#include <string.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/debug/DbFileset.h"
#include "qx/debug/DbInode.h"
#include "qx/debug/DbNumbers.h"
#include "qx/debug/DbPatchAddr.h"
#include "qx/debug/DbPatchDesc.h"
#include "qx/debug/DbPatchDir.h"
#include "qx/debug/DbSector.h"
#include "qx/fs/format/Inode.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

int otherForms(int fd, const char *w1);

const char PatchHelp[] =
    "patch desc format=x        - patch the format version number in the descriptor\n"
    "patch desc format what x   - patch the sgmgr, helper, or mnode format version\n"
    "patch desc unbalanced      - mark the stripe group as unbalanced\n"
    "patch desc metaunbalanced  - mark metadata files as unbalanced\n"
    "patch desc userunbalanced  - mark user files as unbalanced\n"
    "patch desc allocsumfile inode# - set alloc summary file to inodeNum\n"
    "\n"
    "patch desc policyfile inode# - set policy file to inodeNum\n"
    "\n"
    "patch inode inode# status del|user|res|log|snap|newValue\n"
    "                                      - change file status\n"
    "patch inode inode# fb [+|-]newValue   - change number of full blocks\n"
    "patch inode inode# fs [+|-]newValue   - change file size\n"
    "patch inode inode# sb [+|-]newValue   - change number of last block subblocks\n"
    "patch inode inode# cksm valid|override|zero|newValue - create an invalid checksum\n"
    "patch inode inode# indlvl direct|indirect|inode|newValue\n"
    "                                          - change indirection level\n"
    "patch inode inode# gen newValue           - change the inode generation\n"
    "patch inode inode# link newValue          - change the inode nlink\n"
    "patch inode inode# datarepl newValue      - change current data replicas\n"
    "patch inode inode# maxdatarepl newValue   - change max data replicas\n"
    "patch inode inode# metarepl newValue      - change current metadata replicas\n"
    "patch inode inode# maxmetarepl newValue   - change max metadata replicas\n"
    "patch inode inode# modified newSnapId     - change the modified snapId\n"
    "patch inode inode# copied newSnapId       - change the data snapId\n"
    "patch inode inode# filesetId newId        - change fileset Id\n"
    "patch inode inode# filesetRoot newValue   - change filesetRoot flag\n"
    "patch inode inode# noSnapRestore newValue - change noSnapRestore flag\n"
    "\n"
    "patch imap inode# new_value: 0 InodeUsed\n"
    "                             1 ToBeDeleted\n"
    "                             2 BeingCreated\n"
    "                             3 InodeFree\n"
    "patch imap [cluster|scatter]              - change inode map layout\n"
    "                                            must run fsck after this change\n"
    "patch bmap [cluster|scatter]              - change block alloc map layout\n"
    "                                            must run fsck after this change\n"
    "\n"
    "patch addr inode# leaf|root|level# block#-block# disk#:sector#|null|broken|ditto\n"
    "     - change the address for a range of blocks at a given level.\n"
    "         \"leaf\" changes addresses at the leaf for the range of blocks.\n"
    "         \"root\" changes addresses at the root for the range of blocks.\n"
    "         \"level#\" changes address at the given level\n"
    "                    level = 0 changes the leaf address, -1 changes the root.\n"
    "\n"
    "patch data inode# offset length [pattern]           - change data to pattern or 0's\n"
    "patch data inode# block#:subblock# length [pattern] - change data to pattern or 0's\n"
    "\n"
    "patch dir inode# entryName entryInodeNum|isJunction arg   - change dir entry \n"
    "patch fileset id# rootInodeNum newNum   - change fileset root dir inode num\n"
    "patch fileset id# status newStatus      - change fileset status\n"
    "patch fileset id# parentFilesetId newId - change fileset parent fileset id\n"
    "patch fileset id# checksum valid|invalid - change fileset record checksum\n"
    "patch fileset id# isInUse 1|0            - change fileset record isInUse flag\n"
    "patch ?          - Produce this help information.\n"
    "\n";

const char *statusName(int s)
{
  switch (s)
  {
    case 0: return "DELETED";
    case 1: return "USERFILE";
    case 3: return "RESERVED";
    case 5: return "LOGFILE";
    case 6: return "DITTO";
    default: return "INVALID";
  }
}

// A value word of the status form: a name or a number.
bool statusValue(const char *w, int *vP)
{
  static const struct
  {
    const char *name;
    int value;
  } names[] = {{"del", 0}, {"deleted", 0}, {"user", 1}, {"userfile", 1}, {"res", 3},
               {"reserved", 3}, {"log", 5}, {"logfile", 5}};
  for (const auto &n : names)
    if (strcmp(w, n.name) == 0)
    {
      *vP = n.value;
      return true;
    }
  return getInt(w, vP);
}

// The parsed value word: the 32- and 64-bit readings with their relative
// flags, and whether each could be read at all.
struct Value
{
  const char *word;
  int v32 = 0;
  unsigned rel32 = 0;
  bool ok32 = false;
  int64_t v64 = 0;
  unsigned rel64 = 0;
  bool ok64 = false;
};

bool refuseValue(int fd, const Value &v, bool ok)
{
  if (ok)
    return false;
  (void)cprintf(fd, 0, 0, "Invalid value \"%s\": not a number.  Nothing written.\n", v.word);
  return true;
}

// A field of 32 bits or less changed by an absolute or relative value.
uint32_t applied32(uint32_t old, const Value &v)
{
  return v.rel32 ? old + static_cast<uint32_t>(v.v32) : static_cast<uint32_t>(v.v32);
}

enum class Changed
{
  Field,     // changed: reseal the checksum
  Checksum,  // the checksum itself: leave it as set
  Refused,   // nothing changed: write nothing
};

Changed patchChecksum(int fd, Inode *ip, const char *w, int inodeSize)
{
  const uint32_t old = ip->checksum.get();
  int v = 0;
  uint32_t now;
  if (strcmp(w, "valid") == 0)
    now = CalcChecksum(ip, inodeSize, 12);
  else if (strcmp(w, "override") == 0)
    now = NoChecksumWord;
  else if (strcmp(w, "zero") == 0)
    now = 0;
  else if (getInt(w, &v))
    now = static_cast<uint32_t>(v);
  else
  {
    (void)cprintf(fd, 0, 0, "Invalid value \"%s\": not a number.  Nothing written.\n", w);
    return Changed::Refused;
  }
  ip->checksum.set(now);
  (void)cprintf(fd, 0, 0, "Changing checksum from 0x%X to 0x%X\n", old, now);
  return Changed::Checksum;
}

// An 8-bit replica count, stored in its low 8 bits; the message shows the
// number as typed.
Changed patchReplicas(int fd, uint8_t *fieldP, const Value &v, const char *what)
{
  int n = 0;
  if (!getInt(v.word, &n))
    return refuseValue(fd, v, false), Changed::Refused;
  const int old = *fieldP;
  *fieldP = static_cast<uint8_t>(n);
  (void)cprintf(fd, 0, 0, "Changing %s from %d to %d\n", what, old, n);
  return Changed::Field;
}

Changed patchBit(int fd, Inode *ip, const InodeBits &bits, const Value &v, const char *name)
{
  int n = 0;
  if (!getInt(v.word, &n))
    return refuseValue(fd, v, false), Changed::Refused;
  const int old = bits.get(ip->hashBits);
  bits.set(ip->hashBits, static_cast<unsigned>(n) & 1u);
  (void)cprintf(fd, 0, 0, "Changing %s from %d to %d\n", name, old, bits.get(ip->hashBits));
  return Changed::Field;
}

Changed patchInodeField(int fd, Inode *ip, const char *field, const Value &v, int inodeSize)
{
  if (strcmp(field, "status") == 0)
  {
    int n = 0;
    if (!statusValue(v.word, &n))
      return refuseValue(fd, v, false), Changed::Refused;
    const int old = IB_status.get(ip->statusLevel);
    IB_status.set(ip->statusLevel, static_cast<unsigned>(n));
    (void)cprintf(fd, 0, 0, "Changing file status from %s (%d) to %s (%d)\n", statusName(old), old, statusName(n), n);
    return Changed::Field;
  }
  if (strcmp(field, "fb") == 0 || strcmp(field, "fs") == 0)
  {
    if (refuseValue(fd, v, v.ok64))
      return Changed::Refused;
    Be64 &f = field[1] == 'b' ? ip->nFullBlocks : ip->fileSize;
    const int64_t old = static_cast<int64_t>(f.get());
    const int64_t now = v.rel64 ? old + v.v64 : v.v64;
    f.set(static_cast<uint64_t>(now));
    (void)cprintf(fd, 0, 0, field[1] == 'b' ? "Changing number of full blocks from %lld to %lld\n"
                                            : "Changing file size from %lld to %lld\n",
                  static_cast<long long>(old), static_cast<long long>(now));
    return Changed::Field;
  }
  if (strcmp(field, "sb") == 0)
  {
    if (refuseValue(fd, v, v.ok32))
      return Changed::Refused;
    const int old = ip->lastBlockSubblocks;
    ip->lastBlockSubblocks = static_cast<uint8_t>(applied32(static_cast<uint32_t>(old), v));
    (void)cprintf(fd, 0, 0, "Changing number of last block subblocks from %d to %d\n", old, ip->lastBlockSubblocks);
    return Changed::Field;
  }
  if (strcmp(field, "cksm") == 0 || strcmp(field, "checksum") == 0)
    return patchChecksum(fd, ip, v.word, inodeSize);
  if (strcmp(field, "indlvl") == 0)
  {
    int n = 0;
    if (strcmp(v.word, "inode") == 0)
      n = 0;
    else if (strcmp(v.word, "direct") == 0)
      n = 1;
    else if (strcmp(v.word, "indirect") == 0)
      n = 2;
    else if (!getInt(v.word, &n))
      return refuseValue(fd, v, false), Changed::Refused;
    const int old = IB_indirectionLevel.get(ip->statusLevel);
    IB_indirectionLevel.set(ip->statusLevel, static_cast<unsigned>(n));
    (void)cprintf(fd, 0, 0, "Changing indirection level from %d to %d\n", old,
                  IB_indirectionLevel.get(ip->statusLevel));
    return Changed::Field;
  }
  if (strcmp(field, "gen") == 0)
  {
    if (refuseValue(fd, v, v.ok32))
      return Changed::Refused;
    const uint32_t old = ip->generation.get();
    ip->generation.set(applied32(old, v));
    (void)cprintf(fd, 0, 0, "Changing generation from 0x%X to 0x%X\n", old, ip->generation.get());
    return Changed::Field;
  }
  if (strcmp(field, "link") == 0)
  {
    if (refuseValue(fd, v, v.ok32))
      return Changed::Refused;
    const uint16_t old = ip->nlink.get();
    ip->nlink.set(static_cast<uint16_t>(applied32(old, v)));
    (void)cprintf(fd, 0, 0, "Changing nlink from %d to %d\n", old, ip->nlink.get());
    return Changed::Field;
  }
  if (strcmp(field, "datarepl") == 0)
    return patchReplicas(fd, &ip->currentDataReplicas, v, "current data replicas");
  if (strcmp(field, "maxdatarepl") == 0)
    return patchReplicas(fd, &ip->maxDataReplicas, v, "max data replicas");
  if (strcmp(field, "metarepl") == 0)
    return patchReplicas(fd, &ip->currentMetadataReplicas, v, "current metadata replicas");
  if (strcmp(field, "maxmetarepl") == 0)
    return patchReplicas(fd, &ip->maxMetadataReplicas, v, "max metadata replicas");
  if (strcmp(field, "modified") == 0 || strcmp(field, "copied") == 0)
  {
    if (refuseValue(fd, v, v.ok32))
      return Changed::Refused;
    Be32 &f = field[0] == 'm' ? ip->fileModifiedSnapId : ip->dataCopiedSnapId;
    const uint32_t old = f.get();
    f.set(applied32(old, v));
    (void)cprintf(fd, 0, 0, field[0] == 'm' ? "Changing fileModifiedSnapId from %d to %d\n"
                                            : "Changing fileCopiedSnapId from %d to %d\n",
                  static_cast<int>(old), static_cast<int>(f.get()));
    return Changed::Field;
  }
  if (strcmp(field, "filesetId") == 0)
  {
    int n = 0;
    if (!getInt(v.word, &n))
      return refuseValue(fd, v, false), Changed::Refused;
    const int old = static_cast<int>(ip->filesetId.get());
    ip->filesetId.set(static_cast<uint32_t>(n));
    (void)cprintf(fd, 0, 0, "Changing filesetId from %d to %d\n", old, n);
    return Changed::Field;
  }
  if (strcmp(field, "filesetRoot") == 0)
    return patchBit(fd, ip, IB_filesetRoot, v, "filesetRoot");
  if (strcmp(field, "noSnapRestore") == 0)
    return patchBit(fd, ip, IB_noSnapRestore, v, "noSnapRestore");
  (void)cprintf(fd, 0, 0, "Invalid patch inode parameter\"%s\".\n", field);
  DoPatchHelp(fd);
  return Changed::Refused;
}

void patchInode(int fd, StripeGroup *sgP, int snapId, const char *w2, const char *w3, const char *w4, int count,
                inode0_file_info *tableP)
{
  if (w2 == nullptr || w3 == nullptr || w4 == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Missing patch inode parameter.\n");
    DoPatchHelp(fd);
    return;
  }
  const int inodeSize = sgP->sgDesc.inodeSize;
  int inodeNum = 0;
  if (!getInt(w2, &inodeNum))
  {
    (void)cprintf(fd, 0, 0, "Invalid inode number \"%s\".  Nothing written.\n", w2);
    return;
  }
  Buffer *bufP = newDbBuffer(inodeSize, DbBufInode);
  if (bufP == nullptr)
  {
    (void)cprintf(fd, 0, 0, "Unable to allocate inode buffer\n");
    return;
  }
  RepDiskAddr da;
  if (ReadInode(fd, sgP, inodeNum, snapId, 0, bufP, &da, count, tableP) == E_OK)
  {
    Value v;
    v.word = w4;
    v.ok32 = getDelta(w4, &v.v32, &v.rel32);
    v.ok64 = getDelta64(w4, &v.v64, &v.rel64);
    Inode *ip = reinterpret_cast<Inode *>(dataOf(bufP));
    const Changed c = patchInodeField(fd, ip, w3, v, inodeSize);
    if (c == Changed::Field)
    {
      (void)cprintf(fd, 0, 0, "  recomputing inode's checksum.\n");
      ip->checksum.set(CalcChecksum(ip, inodeSize, 12));
    }
    if (c != Changed::Refused)
      (void)WriteInode(fd, sgP, inodeNum, snapId, bufP, count, tableP);
  }
  delete bufP;
}

}  // namespace

void DoPatchHelp(int fd)
{
  (void)cprintf(fd, 0, 0, "%s", PatchHelp);
}

int DoPatch(int fd, StripeGroup *sgP, int snapId, const char *w1, const char *w2, const char *w3, const char *w4,
            const char *w5, const char *w6, int count, inode0_file_info *tableP)
{
  if (w1 == nullptr || strcmp(w1, "?") == 0 || strcmp(w1, "help") == 0)
  {
    DoPatchHelp(fd);
    return 0;
  }
  if (strcmp(w1, "inode") == 0)
  {
    patchInode(fd, sgP, snapId, w2, w3, w4, count, tableP);
    return 0;
  }
  const char *const w[7] = {nullptr, w1, w2, w3, w4, w5, w6};
  if (strcmp(w1, "desc") == 0)
    patchDesc(fd, sgP, w2, w3, w4);
  else if (strcmp(w1, "bmap") == 0 || strcmp(w1, "imap") == 0)
    patchMapLayout(fd, sgP, w1[0] == 'i', w2, w3);
  else if (strcmp(w1, "addr") == 0)
    patchAddr(fd, sgP, snapId, w, count, tableP);
  else if (strcmp(w1, "data") == 0)
    patchData(fd, sgP, snapId, w, count, tableP);
  else if (strcmp(w1, "dir") == 0)
    patchDir(fd, sgP, snapId, w, count, tableP);
  else if (strcmp(w1, "fileset") == 0)
    dbPatchFileset(fd, sgP, w2, w3, w4);
  else
    return otherForms(fd, w1);
  return 0;
}

namespace {

int otherForms(int fd, const char *w1)
{
  (void)cprintf(fd, 0, 0, "Invalid patch option \"%s\".\n", w1);
  DoPatchHelp(fd);
  return E_INVAL;
}

}  // namespace
