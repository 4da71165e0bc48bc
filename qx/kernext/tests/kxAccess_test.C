// The mode-bit access check: owner, group (primary, supplementary and past
// the record's own 32 groups), other, the superuser, the directory entry
// wants and the bad wants refused.
#include <gtest/gtest.h>

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "qx/kernext/kxAccess.h"
#include "qx/kernext/kxDmMountEvent.h"
#include "qx/tasking/MBRemapParms.h"

namespace {

// A credential laid out as the layer sends it: 12 bytes, then the groups.
std::vector<uint32_t> cred(uint32_t uid, uint32_t gid, const std::vector<uint32_t> &groups)
{
  std::vector<uint32_t> w(3 + groups.size(), 0);
  w[0] = uid;
  w[1] = gid;
  const uint16_t n = static_cast<uint16_t>(groups.size());
  memcpy(reinterpret_cast<char *>(w.data()) + offsetof(ext_cred_t, ngroups), &n, sizeof n);
  if (!groups.empty())
    memcpy(reinterpret_cast<char *>(w.data()) + offsetof(ext_cred_t, groups), groups.data(), 4 * groups.size());
  return w;
}

Errno check(uint32_t mode, int amode, const std::vector<uint32_t> &c)
{
  return IaccessNoAcl(nullptr, mode, 500, 20, amode, reinterpret_cast<const ext_cred_t *>(c.data()));
}

TEST(KxAccess, ModeBitsDecideByClass)
{
  // 40 groups, the owning group last: beyond the record's own array.
  std::vector<uint32_t> many;
  for (uint32_t g = 100; g < 139; ++g)
    many.push_back(g);
  many.push_back(20);
  const std::vector<uint32_t> owner = cred(500, 1, {}), member = cred(600, 20, {}),
                              supp = cred(600, 1, {7, 20}), other = cred(600, 1, {7}), root = cred(0, 0, {}),
                              far = cred(600, 1, many);
  const Errno ok = E_OK, no = KovaErrno(EACCES);
  struct
  {
    const char *what;
    uint32_t mode;
    int amode;
    const std::vector<uint32_t> &c;
    Errno expect;
  } cases[] = {
      {"root dir 755, other searches", S_IFDIR | 0755, 1, other, ok},
      {"root dir 755, other lists", S_IFDIR | 0755, 4, other, ok},
      {"root dir 755, other writes", S_IFDIR | 0755, 2, other, no},
      {"root dir 755, other adds an entry", S_IFDIR | 0755, 0x10, other, no},
      {"dir 700, other searches", S_IFDIR | 0700, 1, other, no},
      {"dir 700, owner writes and searches", S_IFDIR | 0700, 3, owner, ok},
      {"dir 700, owner adds and deletes entries", S_IFDIR | 0700, 0x30, owner, ok},
      {"dir 500, owner adds an entry", S_IFDIR | 0500, 0x10, owner, no},
      {"file 600, owner changes the mode", S_IFREG | 0600, 8, owner, ok},
      {"file 604, other changes the mode", S_IFREG | 0604, 8, other, no},
      {"file 060, owner refused though the group may", S_IFREG | 0060, 4, owner, no},
      {"file 640, primary group reads", S_IFREG | 0640, 4, member, ok},
      {"file 640, primary group writes", S_IFREG | 0640, 2, member, no},
      {"file 604, member refused though other may", S_IFREG | 0604, 4, member, no},
      {"file 640, supplementary group reads", S_IFREG | 0640, 4, supp, ok},
      {"file 640, 40th group reads", S_IFREG | 0640, 4, far, ok},
      {"file 604, not a member reads as other", S_IFREG | 0604, 4, other, ok},
      {"dir 770, member adds an entry", S_IFDIR | 0770, 0x10, member, ok},
      {"dir 750, member adds an entry", S_IFDIR | 0750, 0x10, member, no},
      {"dir 777, other deletes an entry", S_IFDIR | 0777, 0x20, other, ok},
      {"file 777, member deletes an entry", S_IFREG | 0777, 0x20, member, no},
      {"file 000, root reads and writes", S_IFREG | 0000, 6, root, ok},
      {"file 000, other asks nothing", S_IFREG | 0000, 0, other, ok},
  };
  for (const auto &t : cases)
    EXPECT_EQ(check(t.mode, t.amode, t.c), t.expect) << t.what;
}

TEST(KxAccess, BadWantsAndMissingCredentialAreRefused)
{
  const std::vector<uint32_t> root = cred(0, 0, {});
  for (int amode : {0x40, 0x1C0, -1})
    EXPECT_EQ(check(S_IFREG | 0777, amode, root), E_INVAL) << amode;
  EXPECT_EQ(IaccessNoAcl(nullptr, S_IFREG | 0777, 500, 20, 4, nullptr), E_INVAL);
}

TEST(KxAccess, PermsetTakesTheClassAndTheExtendedBits)
{
  EXPECT_EQ(modeToPermset(0754, 0, PERM_OWNER), 7u);
  EXPECT_EQ(modeToPermset(0754, 0, PERM_GROUP), 5u);
  EXPECT_EQ(modeToPermset(0754, 0, PERM_OTHER), 4u);
  EXPECT_EQ(modeToPermset(0, 0700, PERM_OWNER), 0x38u);
  EXPECT_EQ(modeToPermset(0, 0070, PERM_OWNER), 0u);
}

// A mount the mount event refuses fails with an I/O error on the host,
// whichever way it was refused.
TEST(KxMountEvent, ARefusedMountReachesTheHostAsEIO)
{
  for (Errno e : {E_DM_ABORT, E_DM_FAILED, E_DM_POST_FAILED, E_DM_NO_MOUNT_DISP})
    EXPECT_EQ(KovaToSystemErrno(e), EIO) << e;
}

}  // namespace
