#include "qx/cfgmgr/RelayTools.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CommandObj.h"
#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/kovaStat.h"
#include "qx/classes/basic/Catalog.h"

namespace {

// What the daemon routes by.
enum RoutingText
{
  FIRST_OPERAND,  // argv[1], empty without operands
  EMPTY,
  OWN,            // the tool's own pre-processing decides
};

typedef int (*ToolMain)(int code, int argc, char **argv);

struct RelayTool
{
  const char *name;
  int code;
  RoutingText routing;
  ToolMain own;  // null: the common skeleton
};

// The tool's messages go to its standard error.
const int kOut = 2;

const char *baseName(const char *path)
{
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The common skeleton: attach, one exchange, its result.
int relay(int code, const char *text, int argc, char **argv, CommandObj::Hook hook = nullptr,
          const char *input = nullptr, int inputLen = 0)
{
  if (text != nullptr && strlen(text) > static_cast<size_t>(CMD_MAX_ROUTING))
  {
    (void)printCLEM(kOut, CLEM_BAD_VALUE, text, "Device");
    return EINVAL;
  }
  connectToDaemon();
  CommandObj cmd;
  return cmd.runCommand(code, text, argc, argv, hook, input, inputLen);
}

int mapUnreachable(int rc)
{
  return rc == 5 || rc == 48 || rc == 218 ? 2 : rc;
}

int toolStatus(int code, int argc, char **argv)
{
  const char *text = nullptr;
  if (argc == 2 && strcmp(argv[1], "-m") != 0 && strcmp(argv[1], "-1") != 0)
    text = argv[1];
  else if (argc >= 3 && strcmp(argv[1], "-m") == 0)
    text = argv[2];
  int rc = relay(code, text, argc, argv);
  return argc > 1 && strcmp(argv[1], "-m") == 0 ? mapUnreachable(rc) : rc;
}

int toolUnmount(int code, int argc, char **argv)
{
  printf("argc = %d\n", argc);
  if (argc != 4)
    return EINVAL;
  printf("invoking main_loop\n");
  fflush(stdout);
  return mapUnreachable(relay(code, argv[1], argc, argv));
}

// A caller who is not root may only look: at most `maxOperands` operands,
// the second of two being "-q" where two are allowed.
int callerCheck(int maxOperands, int code, int argc, char **argv)
{
  if (getuid() != 0)
  {
    int operands = argc - 1;
    bool ok = operands <= maxOperands && (operands < 2 || strcmp(argv[2], "-q") == 0);
    if (!ok)
    {
      fprintf(stderr, "%s: %s\n", argv[0], strerror(EPERM));
      return 1;
    }
  }
  return relay(code, argc > 1 ? argv[1] : "", argc, argv);
}
int toolSnapLatest(int code, int argc, char **argv)
{
  return callerCheck(2, code, argc, argv);
}
int toolLsSnapshot(int code, int argc, char **argv)
{
  return callerCheck(1, code, argc, argv);
}

int toolLsQuota(int code, int argc, char **argv)
{
  const int kMaxVector = 53;
  // Every group of the caller; one without others lists its own.
  int n = getgroups(0, nullptr);
  if (n < 0)
    return errno != 0 ? errno : EINVAL;
  std::vector<gid_t> groups(static_cast<size_t>(n) + 1);
  n = getgroups(n, groups.data());
  if (n < 0)
    return errno != 0 ? errno : EINVAL;
  if (n == 0)
    groups[static_cast<size_t>(n++)] = getgid();
  if (argc + n + 2 > kMaxVector)
  {
    (void)printCLEM(kOut, CLEM_TOO_MANY_ARGS);
    return EINVAL;
  }
  std::vector<std::string> extra;
  extra.push_back(std::to_string(getuid()));
  for (int i = 0; i < n; i++)
    extra.push_back(std::to_string(groups[static_cast<size_t>(i)]));
  extra.push_back(std::to_string(n));
  std::vector<char *> v(argv, argv + argc);
  for (std::string &s : extra)
    v.push_back(s.data());
  return relay(code, "", static_cast<int>(v.size()), v.data());
}

int toolLsMgr(int code, int argc, char **argv)
{
  struct Operand
  {
    std::string cluster, device;
  };
  std::string current;
  std::vector<Operand> operands;
  for (int i = 1; i < argc; i++)
  {
    if (strcmp(argv[i], "-C") == 0 && i + 1 < argc)
    {
      current = argv[++i];
      continue;
    }
    const char *colon = strchr(argv[i], ':');
    const char *slash = strchr(argv[i], '/');
    if (colon != nullptr && (slash == nullptr || colon < slash))
      operands.push_back({std::string(argv[i], colon - argv[i]), colon + 1});
    else
      operands.push_back({current, argv[i]});
  }
  char *prog = argv[0];
  if (operands.empty())
    return relay(code, current.c_str(), 1, &prog);
  std::vector<std::string> clusters;
  for (const Operand &o : operands)
    if (std::find(clusters.begin(), clusters.end(), o.cluster) == clusters.end())
      clusters.push_back(o.cluster);
  int rc = 0;
  for (size_t c = 0; c < clusters.size(); c++)
  {
    std::vector<char *> v{prog};
    bool all = false;
    for (Operand &o : operands)
      if (o.cluster == clusters[c])
      {
        if (o.device.empty())
          all = true;
        else
          v.push_back(o.device.data());
      }
    if (all)
      v.resize(1);
    if (c > 0)
    {
      printf("\n");
      fflush(stdout);
    }
    rc = relay(code, clusters[c].c_str(), static_cast<int>(v.size()), v.data());
  }
  return rc;
}

void chpolicyUsage(const char *prog)
{
  fprintf(stderr, CatGets(1, 43, "Usage: %s Device PolicyFilename [-t DescriptiveName] [-I {yes|test}]\n"),
          baseName(prog));
}

int toolChPolicy(int code, int argc, char **argv)
{
  if (argc < 3)
  {
    (void)printCLEM(kOut, argc < 2 ? CLEM_NO_DEVICE : CLEM_TOO_FEW_ARGS);
    chpolicyUsage(argv[0]);
    return 1;
  }
  const char *device = argv[1], *file = argv[2], *name = nullptr;
  int install = 1;
  for (int i = 3; i < argc; i++)
  {
    const char *a = argv[i];
    if (strcmp(a, "-h") == 0 || strcmp(a, "-?") == 0 || strcmp(a, "--help") == 0)
    {
      chpolicyUsage(argv[0]);
      return 1;
    }
    bool isI = strcmp(a, "-I") == 0, isT = strcmp(a, "-t") == 0;
    if ((isI || isT) && i + 1 >= argc)
    {
      (void)printCLEM(kOut, CLEM_VALUE_MISSING, a);
      chpolicyUsage(argv[0]);
      return 1;
    }
    if (isI)
    {
      int index = -1;
      if (validate_and_cvt_str_choice(kOut, a, argv[++i], &index, "test", "yes", nullptr) != E_OK)
      {
        chpolicyUsage(argv[0]);
        return 1;
      }
      install = index;
    }
    else if (isT)
      name = argv[++i];
    else
    {
      (void)printCLEM(kOut, CLEM_BAD_OPTION, a);
      chpolicyUsage(argv[0]);
      return 1;
    }
  }
  if (name == nullptr)
    name = baseName(file);
  if (name[0] == '\0' || strlen(name) >= 256 || strlen(device) > 255)
  {
    chpolicyUsage(argv[0]);
    return 1;
  }
  FILE *f = fopen(file, "r");
  if (f == nullptr)
  {
    fprintf(stderr, CatGets(1, 386, "Failed to open %s: %s\n"), file, strerror(errno));
    return 255;
  }
  time_t now = time(nullptr);
  char when[32] = "";
  ctime_r(&now, when);
  when[strcspn(when, "\n")] = '\0';
  char host[256];
  const char *hostP = gethostname(host, sizeof host) == 0 && strlen(host) < 256 ? host : CatGets(1, 186, "HOST-UNKNOWN");
  const char *user = getlogin();
  if (user == nullptr || strlen(user) >= 256)
  {
    struct passwd *pw = getpwuid(getuid());
    user = pw != nullptr && strlen(pw->pw_name) < 256 ? pw->pw_name : CatGets(1, 187, "USER-UNKNOWN");
  }
  char header[2048];
  snprintf(header, sizeof header,
           CatGets(1, 188,
                   "/* Policy file for file system '%s': */\n/*   Installed by %s@%s on %s. */\n/*   First line "
                   "from original file '%s' was: */\n"),
           device, user, hostP, when, name);
  std::string data = std::string(header) + "\n";
  struct stat st;
  if (fstat(fileno(f), &st) != 0)
  {
    fprintf(stderr, CatGets(1, 388, "Failed to stat %s: %s\n"), file, strerror(errno));
    fclose(f);
    return 255;
  }
  long long total = static_cast<long long>(data.size()) + st.st_size + 1;
  if (total > 2147483646)
  {
    fclose(f);
    return 255;
  }
  size_t at = data.size();
  data.resize(static_cast<size_t>(total));
  size_t got = fread(data.data() + at, 1, static_cast<size_t>(st.st_size), f);
  fclose(f);
  if (got != static_cast<size_t>(st.st_size))
  {
    fprintf(stderr, CatGets(1, 387, "Failed to read %s: %s\n"), file, strerror(errno != 0 ? errno : EIO));
    return 255;
  }
  data.back() = '\0';
  std::string len = std::to_string(total), inst = std::to_string(install);
  std::string nameCopy = name;
  char *v[] = {argv[0], const_cast<char *>(device), nameCopy.data(), len.data(), inst.data(), nullptr};
  return relay(code, device, 5, v, nullptr, data.data(), static_cast<int>(total));
}

// ---- Fileset tools: names and junction paths.

bool goodFilesetName(const char *name)
{
  return name != nullptr && name[0] != '\0' && strlen(name) <= 255 && strchr(name, '/') == nullptr;
}

// An absolute path from `path` and the current directory; empty when the
// directory cannot be had.
std::string absolutePath(const char *path)
{
  if (path[0] == '/')
    return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr)
    return "";
  std::string s = cwd;
  if (s.empty() || s.back() != '/')
    s += "/";
  return s + path;
}

bool isJunctionForm(const char *path)
{
  unsigned long long ino;
  char slash = 0;
  return sscanf(path, "/KOVA:%llu%c", &ino, &slash) == 2 && slash == '/';
}

void badJunction(const char *path)
{
  fprintf(stderr, CatGets(1, 373, "Incorrect path to fileset junction '%s'.\n"), path);
}

int toolLinkFileset(int code, int argc, char **argv)
{
  auto usage = [&] { fprintf(stderr, CatGets(1, 45, "Usage: %s Device FilesetName [-J JunctionPathName]\n"), baseName(argv[0])); };
  if (argc < 3)
  {
    (void)printCLEM(kOut, CLEM_TOO_FEW_ARGS);
    usage();
    return EINVAL;
  }
  const char *junction = nullptr;
  unsigned seen = 0;
  for (int i = 3; i < argc; i++)
  {
    if (strcmp(argv[i], "-J") != 0)
    {
      (void)printCLEM(kOut, CLEM_BAD_OPTION, argv[i]);
      usage();
      return EINVAL;
    }
    if (dup_opt_chk(kOut, &seen, argv[i], nullptr, argv[0], argc - i) != E_OK)
    {
      usage();
      return EINVAL;
    }
    junction = argv[++i];
  }
  if (!goodFilesetName(argv[2]))
  {
    fprintf(stderr, CatGets(1, 372, "Incorrect fileset name '%s'.\n"), argv[2] != nullptr ? argv[2] : "NULL");
    usage();
    return EINVAL;
  }
  std::string path = absolutePath(junction != nullptr ? junction : argv[2]);
  if (path.empty())
  {
    perror("getcwd");
    return EINVAL;
  }
  if (!isJunctionForm(path.c_str()))
  {
    struct stat st;
    if (kova_stat(path.c_str(), &st) == 0)
    {
      badJunction(path.c_str());
      return EEXIST;
    }
    size_t slash = path.rfind('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    if (kova_stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
      badJunction(path.c_str());
      return ENOENT;
    }
    path = "/KOVA:" + std::to_string(st.st_ino) + path;
  }
  char *v[] = {argv[0], argv[1], argv[2], path.data(), nullptr};
  return relay(code, argv[1], 4, v);
}

int toolUnlinkFileset(int code, int argc, char **argv)
{
  bool unlink = strstr(baseName(argv[0]), "unlink") != nullptr;
  if (argc < 3)
  {
    (void)printCLEM(kOut, CLEM_TOO_FEW_ARGS);
    if (unlink)
      fprintf(stderr, CatGets(1, 47, "Usage: %s Device {FilesetName | -J JunctionPathName} [-f]\n"), baseName(argv[0]));
    else
      fprintf(stderr, CatGets(1, 46, "Usage: %s Device {FilesetName | -J JunctionPathName}\n"), baseName(argv[0]));
    return EINVAL;
  }
  std::vector<char *> v(argv, argv + argc);
  std::string converted;
  if (strcmp(argv[2], "-J") == 0)
  {
    if (argc < 4)
    {
      (void)printCLEM(kOut, CLEM_VALUE_MISSING, argv[2]);
      return EINVAL;
    }
    if (!isJunctionForm(argv[3]))
    {
      std::string path = absolutePath(argv[3]);
      if (path.empty())
      {
        perror("getcwd:");
        return EINVAL;
      }
      struct stat st;
      if (kova_stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      {
        badJunction(path.c_str());
        return EINVAL;
      }
      converted = "/KOVA:" + std::to_string(st.st_ino) + path;
      v[3] = converted.data();
    }
  }
  else if (strlen(argv[2]) > 255 || strchr(argv[2], '/') != nullptr)
  {
    fprintf(stderr, CatGets(1, 372, "Incorrect fileset name '%s'.\n"), argv[2]);
    return EINVAL;
  }
  return relay(code, argv[1], argc, v.data());
}

int toolLsFileset(int code, int argc, char **argv)
{
  std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> tail;
  Errno err = E_OK;
  auto resolve = [&](std::string &a) -> bool {
    if (a.empty() || a[0] != '/' || isJunctionForm(a.c_str()))
      return true;
    struct stat st;
    if (kova_stat(a.c_str(), &st) != 0)
    {
      err = KovaErrno(errno);
      (void)printErrnoMsg(kOut, err, nullptr);
      badJunction(a.c_str());
      return false;
    }
    a = "/KOVA:" + std::to_string(st.st_ino) + a;
    return true;
  };
  std::vector<std::string> out{args.begin(), args.begin() + std::min<size_t>(2, args.size())};
  for (size_t i = 2; i < args.size() && err == E_OK; i++)
  {
    if (args[i] == "-J" && i + 1 < args.size())
    {
      StringList *list = nullptr;
      err = ParseStringToList(args[i + 1].c_str(), ',', &list);
      if (err != E_OK)
      {
        if (err != E_INVAL)
          (void)printErrnoMsg(kOut, err, nullptr);
        fprintf(stderr, "Badly formed list of paths: %s\n", args[i + 1].c_str());
        break;
      }
      for (StringList *e = list; e != nullptr; e = e->next)
        tail.push_back(e->text);
      StringList::freeList(list);
      for (size_t j = i + 2; j < args.size(); j++)
        out.push_back(args[j]);
      for (std::string &t : tail)
        if (!resolve(t))
          break;
      break;
    }
    if (args[i] == "-F" && i + 1 < args.size())
    {
      for (size_t j = i; j < args.size(); j++)
        out.push_back(args[j]);
      break;
    }
    if (!resolve(args[i]))
      break;
    out.push_back(args[i]);
  }
  if (err != E_OK || argc < 2)
  {
    fprintf(stderr,
            "Usage: %s Device [-d][-i][-L] [[FilesetNameList] |\n                      [-J JunctionPathList] | [-F FileName]]\n",
            baseName(argv[0]));
    return err != E_OK ? KovaToSystemErrno(err) : EINVAL;
  }
  for (std::string &t : tail)
    out.push_back(t);
  std::vector<char *> v;
  for (std::string &s : out)
    v.push_back(s.data());
  return relay(code, argv[1], static_cast<int>(v.size()), v.data());
}

// ---- The mount helper.

volatile sig_atomic_t childSignalled = 0;
void noteChild(int)
{
  childSignalled = 1;
}

Errno acceptCallback(CommandObj *, int)
{
  return E_OK;
}

int toolMount(int code, int argc, char **argv)
{
  if (argc < 2)
  {
    fprintf(stderr, CatGets(19, 4, "Usage:  %s M|U 0 nodename(ignored) object stub options\n"), baseName(argv[0]));
    return 1;
  }
  if (argv[1][0] != 'M')
  {
    fprintf(stderr, CatGets(19, 3, "Incorrect parameter: %s.\n"), argv[1]);
    return EINVAL;
  }
  const char *object = strlen(argv[1]) > 2 ? argv[1] + 2 : "";
  // The host reads what the daemon prints here through a pipe, and may end
  // this helper: each line goes out whole as it comes.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGCHLD, noteChild);
  // Not connectToDaemon: a daemon that cannot be reached is this mount's
  // failure, not the tool's exit 50.
  int rc;
  if (attachDaemon() != E_OK)
  {
    rc = ENOENT;
    if (attachFailure()[0] != '\0')
      fprintf(stderr, "The file system daemon cannot be reached: %s.\n", attachFailure());
  }
  else
  {
    std::string pid = std::to_string(getpid());
    char *v[] = {const_cast<char *>("mount"), const_cast<char *>(object), pid.data(), nullptr};
    CommandObj cmd;
    rc = cmd.runCommand(code, "", 3, v, acceptCallback, nullptr, 0);
  }
  if (rc == KovaToSystemErrno(E_BADMSG))
    fprintf(stderr, CatGets(19, 17, "Cannot mount %s\n"), object);
  else if (rc == EBUSY)
    fprintf(stderr, CatGets(19, 19, "Cannot mount %s: Already mounted.\n"), object);
  else if (rc != 0)
    fprintf(stderr, CatGets(19, 18, "Cannot mount %s: %s\n"), object, strerror(rc));
  return rc;
}

const RelayTool relayTools[] = {
  {"qxcrfs", 1, FIRST_OPERAND, nullptr},
  {"qxdelfs", 3, FIRST_OPERAND, nullptr},
  {"qxlsfs", 4, FIRST_OPERAND, nullptr},
  {"qxchfs", 5, FIRST_OPERAND, nullptr},
  {"qxadddisk", 6, FIRST_OPERAND, nullptr},
  {"qxdeldisk", 7, FIRST_OPERAND, nullptr},
  {"qxrpldisk", 8, FIRST_OPERAND, nullptr},
  {"qxchdisk", 9, FIRST_OPERAND, nullptr},
  {"qxlsdisk", 10, FIRST_OPERAND, nullptr},
  {"qxfsck", 11, FIRST_OPERAND, nullptr},
  {"qxrestripefs", 13, FIRST_OPERAND, nullptr},
  {"qxdbfs", 15, FIRST_OPERAND, nullptr},
  {"brixmount", 16, OWN, toolMount},
  {"qxdf", 17, FIRST_OPERAND, nullptr},
  {"qxquotaon", 18, EMPTY, nullptr},
  {"qxquotaoff", 19, EMPTY, nullptr},
  {"qxlsquota", 20, OWN, toolLsQuota},
  {"qxrepquota", 21, EMPTY, nullptr},
  {"qxedquota", 22, EMPTY, nullptr},
  {"qxcheckquota", 23, EMPTY, nullptr},
  {"qxstatus", 24, OWN, toolStatus},
  {"qxctl", 26, EMPTY, nullptr},
  {"qxchpool", 27, EMPTY, nullptr},
  {"qxdefragfs", 29, FIRST_OPERAND, nullptr},
  {"qxlsmgr", 30, OWN, toolLsMgr},
  {"qxchmgr", 31, EMPTY, nullptr},
  {"qxdsh", 32, EMPTY, nullptr},
  {"qxcrsnapshot", 33, FIRST_OPERAND, nullptr},
  {"qxdelsnapshot", 34, FIRST_OPERAND, nullptr},
  {"qxressnapshot", 35, FIRST_OPERAND, nullptr},
  {"qxlssnapshot", 36, OWN, toolLsSnapshot},
  {"qxdefquotaon", 37, EMPTY, nullptr},
  {"qxdefquotaoff", 38, EMPTY, nullptr},
  {"qxdefedquota", 39, EMPTY, nullptr},
  {"qxsnaplatest", 40, OWN, toolSnapLatest},
  {"qxsnapdircmd", 41, OWN, toolSnapLatest},
#ifdef KOVA_TEST_HOOKS
  // The SAN repair, which ships no tool: the tests run it under this name.
  {"qxsanrepairfs", 42, FIRST_OPERAND, nullptr},
#endif
  {"qxfileid", 43, FIRST_OPERAND, nullptr},
  {"qxfsctl", 44, FIRST_OPERAND, nullptr},
  {"qxauth", 45, FIRST_OPERAND, nullptr},
  {"qxnsdaccess", 48, FIRST_OPERAND, nullptr},
  {"qxnsddiscover", 49, FIRST_OPERAND, nullptr},
  {"qxchpolicy", 50, OWN, toolChPolicy},
  {"qxlspolicy", 51, FIRST_OPERAND, nullptr},
  {"qxcrfileset", 52, FIRST_OPERAND, nullptr},
  {"qxdelfileset", 53, FIRST_OPERAND, nullptr},
  {"qxlinkfileset", 54, OWN, toolLinkFileset},
  {"qxunlinkfileset", 55, OWN, toolUnlinkFileset},
  {"qxlsfileset", 56, OWN, toolLsFileset},
  {"qxchfileset", 57, OWN, toolUnlinkFileset},
  {"qxunmount", 59, OWN, toolUnmount},
};

}  // namespace

const char *relayToolName(int i)
{
  int n = static_cast<int>(sizeof relayTools / sizeof relayTools[0]);
  return i >= 0 && i < n ? relayTools[i].name : nullptr;
}

void relayToolStart(char *argv0)
{
  toolProgramName = argv0;
  InitPelixNLS();
}

int relayListQuota(int argc, char **argv)
{
  return toolLsQuota(20, argc, argv);
}

int relayToolMain(int argc, char **argv)
{
  relayToolStart(argv[0]);
  const char *name = baseName(argv[0]);
  for (const RelayTool &t : relayTools)
    if (strcmp(t.name, name) == 0)
    {
      if (t.own != nullptr)
        return t.own(t.code, argc, argv);
      const char *text = t.routing == FIRST_OPERAND && argc > 1 ? argv[1] : "";
      return relay(t.code, text, argc, argv);
    }
  fprintf(stderr, "%s: not a relay tool\n", name);
  return EINVAL;
}
