#include "qx/cfgmgr/RepositoryQueries.h"

#include <ctype.h>
#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/textParse.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/PipeErrorFile.h"
#include "qx/tasking/SigChildNotify.h"

const char *repoFstabPath = "/etc/fstab";

namespace {

// The statuses of "bxcommon" that mean something, as host error numbers:
// no such file system, a remote one, the operation not available.
const Errno kNoSuchDevice = 19;
Errno remoteFS()
{
  return KovaErrno(EREMOTE);
}
Errno notAvailable()
{
  return KovaErrno(ENOSYS);
}
const int kDefaultPort = 1191;
const int kMaxCommand = 256;

// A name that can stand in a shell line as one word.
bool plainName(const char *s)
{
  if (s == nullptr || *s == '\0' || *s == '-')
    return false;
  for (; *s != '\0'; s++)
    if (!isalnum(static_cast<unsigned char>(*s)) && strchr("._-/:@+", *s) == nullptr)
      return false;
  return true;
}

// The line into cmd (kMaxCommand bytes); false when it does not fit.
bool buildCommand(char *cmd, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool buildCommand(char *cmd, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(cmd, kMaxCommand, format, ap);
  va_end(ap);
  return n >= 0 && n < kMaxCommand;
}

// "bxcommon"'s status as an Errno; 1 when it could not be started.
Errno closeStatus(FILE *fp, int pid)
{
  if (fp == nullptr)
    return 1;
  int status = SCN.pipeClose(fp, pid);
  return status < 0 ? 1 : KovaErrno(status);
}

// This node as messages name it.
void printNode(int sock)
{
  char buf[NODE_STRING_LEN] = "";
  ClusterConfiguration *ccP = ClusterConfiguration::findClusterByIndex(0);
  const char *node = ccP != nullptr ? ccP->getNodeString(myNodeAddr, buf) : "";
  (void)eprintf(sock, 1, 247, "The previous error was detected on node %s.\n", node);
}

void chomp(char *line)
{
  line[strcspn(line, "\n")] = '\0';
}

}  // namespace

void parseMountpoint(const char *line, char *mountPoint)
{
  mountPoint[0] = '\0';
  if (line == nullptr || line[0] != '/')
    return;
  const char *colon = strrchr(line, ':');
  size_t n = colon != nullptr ? static_cast<size_t>(colon - line) : strcspn(line, "\n");
  while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t'))
    n--;
  if (n >= static_cast<size_t>(REPO_PATH_LEN))
    n = REPO_PATH_LEN - 1;
  memcpy(mountPoint, line, n);
  mountPoint[n] = '\0';
}

Errno getEFOptionsFromFile(const char *device, int optLen, char *options, int sock, char *mountPoint)
{
  FILE *f = setmntent(repoFstabPath, "r");
  if (f == nullptr)
  {
    Errno err = errno != 0 ? KovaErrno(errno) : E_NOENT;
    (void)printCLEM(sock, CLEM_OPEN_FAILED, repoFstabPath);
    return err;
  }
  if (optLen > 0)
    options[0] = '\0';
  Errno err = kNoSuchDevice;
  struct mntent ent;
  char buf[4096];
  while (getmntent_r(f, &ent, buf, sizeof buf) != nullptr)
  {
    const char *name = ent.mnt_fsname;
    if (strcmp(ent.mnt_type, "kova") != 0)
      continue;
    if (strcmp(name, device) != 0 && !(strncmp(name, "/dev/", 5) == 0 && strcmp(name + 5, device) == 0))
      continue;
    if (mountPoint != nullptr)
      snprintf(mountPoint, REPO_PATH_LEN, "%s", ent.mnt_dir);
    const char *colon = strchr(ent.mnt_opts, ':');
    if (optLen > 0)
      snprintf(options, optLen, "%s", colon != nullptr ? colon + 1 : ent.mnt_opts);
    err = E_OK;
    break;
  }
  endmntent(f);
  return err;
}

Errno getEFOptions(const char *device, int optLen, char *options, int sock, unsigned skipMountPointCheck,
                   char *mountPoint)
{
  if (optLen > 0)
    options[0] = '\0';
  if (mountPoint != nullptr)
    mountPoint[0] = '\0';
  if (sock < 0)
    sock = 2;
  char cmd[kMaxCommand];
  PipeErrorFile errFile;
  char purpose[] = "getEFOptions()";
  if (!plainName(device))
    return E_INVAL;
  const char *errName = errFile.createFile(purpose);
  if (errName == nullptr)
    return kNoSuchDevice;
  if (!buildCommand(cmd, "%s/bin/bxcommon getEFOptions %s %s 2>%s", kovaInstallDir, device,
                    skipMountPointCheck ? "skipMountPointCheck" : "doMountPointCheck", errName))
  {
    errFile.showErrors(-1);
    return E_INVAL;
  }
  int pid = 0;
  FILE *fp = SCN.pipeOpen(cmd, "r", &pid);
  bool taken = false;
  char line[REPO_LINE_LEN];
  if (fp != nullptr && fgets(line, sizeof line, fp) != nullptr && parseOptions(line, "disks=", nullptr, 0) != nullptr)
  {
    chomp(line);
    if (optLen > 0)
      snprintf(options, optLen, "%s", line);
    taken = true;
    if (mountPoint != nullptr && fgets(line, sizeof line, fp) != nullptr)
      parseMountpoint(line, mountPoint);
  }
  Errno status = closeStatus(fp, pid);
  errFile.showErrors(sock);
  Errno err = E_OK;
  if (!taken)
  {
    // A run that ends well but names no disks describes no file system
    // this cluster can use: taken as "no such device" rather than as
    // empty options, or a command would make a record of a file system
    // nobody configured.
    err = status != E_OK ? status : kNoSuchDevice;
    if (status == notAvailable())
    {
      (void)eprintf(sock, 1, 248, "Attention: bxcommon getEFOptions %s failed. Checking %s.\n", device,
                    repoFstabPath);
      err = getEFOptionsFromFile(device, optLen, options, sock, mountPoint);
      if (err != E_OK)
        (void)printCLEM(sock, CLEM_NO_FSTAB_ENTRY, device);
    }
    else if (status != kNoSuchDevice && status != remoteFS())
      (void)eprintf(sock, 1, 208, "bxcommon getEFOptions %s failed. Return code %d.\n", device, status);
  }
  if (err != E_OK)
    printNode(sock);
  return err;
}

Errno getEFDiskList(const char *device, char *disks, int sock)
{
  char options[REPO_LINE_LEN];
  disks[0] = '\0';
  Errno err = getEFOptions(device, sizeof options, options, sock, 1, nullptr);
  if (err != E_OK)
    return err;
  (void)parseOptions(options, "disks=", disks, 1024);
  return E_OK;
}

Errno getEFMountPoint(const char *device, int sock, char *mountPoint)
{
  if (sock < 0)
    sock = 2;
  if (mountPoint != nullptr)
    mountPoint[0] = '\0';
  if (!plainName(device))
    return E_INVAL;
  PipeErrorFile errFile;
  char purpose[] = "getMountPoint()";
  const char *errName = errFile.createFile(purpose);
  if (errName == nullptr)
    return kNoSuchDevice;
  char cmd[kMaxCommand];
  if (!buildCommand(cmd, "%s/bin/bxcommon getMountPoint %s 2>%s", kovaInstallDir, device, errName))
  {
    errFile.showErrors(-1);
    return E_INVAL;
  }
  int pid = 0;
  FILE *fp = SCN.pipeOpen(cmd, "r", &pid);
  char line[REPO_LINE_LEN];
  if (fp != nullptr && mountPoint != nullptr && fgets(line, sizeof line, fp) != nullptr)
    parseMountpoint(line, mountPoint);
  Errno err = closeStatus(fp, pid);
  errFile.showErrors(sock);
  if (err != E_OK)
    printNode(sock);
  return err;
}

Errno getClusterAuth(const char *cluster, const char *device, char *line, int lineLen, int sock)
{
  if (lineLen > 0)
    line[0] = '\0';
  if (sock < 0)
    sock = 2;
  if (!plainName(cluster) || !plainName(device) || lineLen <= 0)
    return KovaErrno(1);
  PipeErrorFile errFile;
  char purpose[] = "checkAuth()";
  // Without a file for its error output the command is not run: the
  // mount is refused as if it could not be started.
  const char *errName = errFile.createFile(purpose);
  if (errName == nullptr)
    return KovaErrno(1);
  char cmd[kMaxCommand];
  if (!buildCommand(cmd, "%s/bin/bxcommon checkAuth %s %s norefresh 2>%s", kovaInstallDir, cluster, device, errName))
  {
    errFile.showErrors(-1);
    return KovaErrno(1);
  }
  int pid = 0;
  FILE *fp = SCN.pipeOpen(cmd, "r", &pid);
  char first[REPO_LINE_LEN];
  if (fp != nullptr && fgets(first, sizeof first, fp) != nullptr)
  {
    chomp(first);
    snprintf(line, static_cast<size_t>(lineLen), "%s", first);
  }
  Errno status = closeStatus(fp, pid);
  errFile.showErrors(sock);
  return status;
}

void getContactList(const char *cluster, char **list, int *tcpPort, int *refreshMethod)
{
  *tcpPort = kDefaultPort;
  *refreshMethod = 0;
  if (!plainName(cluster))
    return;
  PipeErrorFile errFile;
  char purpose[] = "getContactNodes()";
  const char *errName = errFile.createFile(purpose);
  if (errName == nullptr)
  {
    printNode(2);
    return;
  }
  char cmd[kMaxCommand];
  if (!buildCommand(cmd, "%s/bin/bxcommon getContactNodes %s 2>%s", kovaInstallDir, cluster, errName))
  {
    errFile.showErrors(-1);
    return;
  }
  int pid = 0;
  FILE *fp = SCN.pipeOpen(cmd, "r", &pid);
  char line[REPO_LINE_LEN];
  bool read = fp != nullptr && fgets(line, sizeof line, fp) != nullptr;
  Errno status = closeStatus(fp, pid);
  errFile.showErrors(2);
  if (!read)
  {
    (void)eprintf(2, 1, 218, "bxcommon getContactNodes %s failed. Return code %d.\n", cluster, status);
    printNode(2);
    return;
  }
  char *out = static_cast<char *>(malloc(strlen(line) + 2));
  if (out == nullptr)
  {
    printNode(2);
    return;
  }
  char *at = out;
  char *save = nullptr;
  for (char *item = strtok_r(line, ", \t\r\n", &save); item != nullptr; item = strtok_r(nullptr, ", \t\r\n", &save))
  {
    if (strncasecmp(item, "tcpPort=", 8) == 0 && atoi(item + 8) >= 1)
      *tcpPort = atoi(item + 8);
    else if (strncasecmp(item, "refreshMethod=", 14) == 0 && atoi(item + 14) >= 1)
      *refreshMethod = atoi(item + 14);
    else
    {
      strcpy(at, item);
      at += strlen(item) + 1;
    }
  }
  *at = '\0';
  *list = out;
}

void getQuotaEnabledFS(int *count, char **names, int maxNames)
{
  *count = 0;
  PipeErrorFile errFile;
  char purpose[] = "getQuotaEnabledFS()";
  const char *errName = errFile.createFile(purpose);
  if (errName == nullptr)
    return;
  char cmd[kMaxCommand];
  if (!buildCommand(cmd, "%s/bin/bxcommon getQuotaEnabledFS 2>%s", kovaInstallDir, errName))
  {
    errFile.showErrors(-1);
    return;
  }
  int pid = 0;
  FILE *fp = SCN.pipeOpen(cmd, "r", &pid);
  char line[1024];
  int n = 0, left = 0;
  // Names beyond the caller's table are read and left out, and the
  // console says how many.
  while (fp != nullptr && fgets(line, sizeof line, fp) != nullptr)
  {
    chomp(line);
    if (n >= maxNames)
      left++;
    else if ((names[n] = strdup(line)) != nullptr)
      n++;
  }
  (void)closeStatus(fp, pid);
  errFile.showErrors(-1);
  if (left > 0)
    (void)eprintf(2, -1, -1,
                  "bxcommon getQuotaEnabledFS named %d quota-enabled file systems beyond the first %d: they are "
                  "left out.\n",
                  left, maxNames);
  *count = n;
}
