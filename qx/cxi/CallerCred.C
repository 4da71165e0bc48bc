#include "qx/cxi/CallerCred.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qx/cxi/Context.h"
#include "qx/cxi/cxi.h"

namespace cxi {

bool processCred(pid_t pid, uid_t uid, gid_t gid, std::vector<uint32_t> &cred)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::vector<uint32_t> groups;
  bool found = false;
  for (std::string line; std::getline(in, line);)
  {
    if (line.compare(0, 7, "Groups:") != 0)
      continue;
    found = true;
    std::istringstream l(line.substr(7));
    for (unsigned long g; l >> g;)
      groups.push_back(static_cast<uint32_t>(g));
  }
  if (!found || groups.size() > 0xFFFF)
    return false;
  cred.assign(3 + groups.size(), 0);
  cred[0] = uid;
  cred[1] = gid;
  const uint16_t count = static_cast<uint16_t>(groups.size());
  memcpy(reinterpret_cast<char *>(cred.data()) + 8, &count, sizeof count);
  for (size_t i = 0; i < groups.size(); ++i)
    cred[3 + i] = groups[i];
  return true;
}

}  // namespace cxi

extern "C" int cxiSetCred(void *credP, int bytes, int *neededP)
{
  if (credP == nullptr || neededP == nullptr || bytes < 12)
    return EINVAL;
  cxi::Context *c = cxi::current();
  // The host's own kernel threads act as the superuser with no groups.
  std::vector<uint32_t> cred(3, 0);
  if (c != nullptr && !c->kernel && !cxi::processCred(c->pid, c->uid, c->gid, cred))
    return EIO;
  const int need = static_cast<int>(cred.size() * sizeof(uint32_t));
  *neededP = need;
  if (need > bytes)
    return E2BIG;
  memcpy(credP, cred.data(), need);
  return 0;
}
