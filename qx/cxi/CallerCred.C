#include "qx/cxi/CallerCred.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "qx/cxi/Context.h"
#include "qx/cxi/cxi.h"

namespace cxi {

namespace {

// The "Groups:" line of the status file, without its name and newline:
// read only as far as its end (one read, nearly always), since a request
// that needs the caller's groups pays for every call.  False when the
// file cannot be read or has no such line.
bool groupsLine(pid_t pid, std::string &line)
{
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  std::string text;
  size_t at = std::string::npos, end = std::string::npos;
  char buf[4096];
  for (;;)
  {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buf, static_cast<size_t>(n));
    if (at == std::string::npos)
    {
      at = text.compare(0, 7, "Groups:") == 0 ? 0 : text.find("\nGroups:");
      if (at != std::string::npos && at != 0)
        at++;
    }
    if (at != std::string::npos && (end = text.find('\n', at)) != std::string::npos)
      break;
  }
  close(fd);
  if (at == std::string::npos)
    return false;
  line = text.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
  return true;
}

}  // namespace

bool processCred(pid_t pid, uid_t uid, gid_t gid, std::vector<uint32_t> &cred)
{
  std::string line;
  if (!groupsLine(pid, line))
    return false;
  std::vector<uint32_t> groups;
  std::istringstream l(line);
  for (unsigned long g; l >> g;)
    groups.push_back(static_cast<uint32_t>(g));
  if (groups.size() > 0xFFFF)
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
