// The tables qxdefragfs prints, as they must read: rebuilt from the
// figures a run's output holds and printed again with the command's own
// formats, so that a changed column width, heading or number format shows
// as a differing line.  For the whole-system tests of the command.
#ifndef TESTS_SUPPORT_DEFRAGTABLES_H
#define TESTS_SUPPORT_DEFRAGTABLES_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace defragTables {

// What printf would print, as a string (lines of at most 1,023 bytes).
inline std::string printed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string printed(const char *fmt, ...)
{
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  (void)vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

inline long double utilisation(long double S, long double F, long double G)
{
  return S - F > 0 ? (1.0L - G / (S - F)) * 100.0L : 0.0L;
}

// The line of out that starts at `at`, with its newline; `at` moved past.
inline std::string lineAt(const std::string &out, size_t *atP)
{
  size_t end = out.find('\n', *atP);
  end = end == std::string::npos ? out.size() : end + 1;
  const std::string line = out.substr(*atP, end - *atP);
  *atP = end;
  return line;
}

inline const char *const perDiskHeader =
  "                         free subblk    free \n"
  "disk            disk size  in full  subblk in      %       %\n"
  "name          in nSubblk   blocks   fragments free blk blk util\n"
  "--------------- --------- --------- --------- --------  -------\n";

// The fragmentation report of file system fs as it must read, rebuilt
// from the figures out holds (the inode line, the per-disk table, its
// total); the disk sizes by name go to sizesP.  Empty when out has no
// such report.
inline std::string expectedFragmentationReport(const std::string &out, const std::string &fs,
                                        std::map<std::string, long long> *sizesP)
{
  const std::string inodes = "\"" + fs + "\" ";
  size_t at = out.find(inodes);
  int nInode = 0, inUse = 0, free = 0;
  if (at == std::string::npos ||
      sscanf(out.c_str() + at + inodes.size(), "%d inodes: %d allocated / %d free", &nInode, &inUse, &free) != 3)
    return "";
  std::string want = printed("\"%s\" %8d inodes:    %d allocated / %d free\n\n", fs.c_str(), nInode, inUse, free);
  at = out.find(perDiskHeader, at);
  if (at == std::string::npos)
    return want;
  want += perDiskHeader;
  at += strlen(perDiskHeader);
  long long sumS = 0, sumF = 0, sumG = 0;
  long double sumUtil = 0;
  int n = 0;
  for (std::string line = lineAt(out, &at); !line.empty() && line[0] != ' '; line = lineAt(out, &at))
  {
    char name[64] = "";
    long long S = 0, F = 0, G = 0;
    if (sscanf(line.c_str(), "%63s %lld %lld %lld", name, &S, &F, &G) != 4)
      break;
    const long double u = utilisation(S, F, G);
    want += printed("%-15s %9lld %9lld %9lld   %5.3f   %5.3f\n", name, S, F, G,
                   static_cast<double>(S > 0 ? F * 100.0L / S : 0.0L), static_cast<double>(u));
    (*sizesP)[name] = S;
    sumS += S, sumF += F, sumG += G, sumUtil += u, n++;
  }
  return want + printed("                --------- --------- ---------           -------\n"
                       "(total)         %9lld %9lld %9lld            %5.3f\n\n",
                       sumS, sumF, sumG, n > 0 ? static_cast<double>(sumUtil / n) : 0.0);
}

inline const char *const resultsHeader =
  "\n               free subblk              free\n"
  "disk            in full                subblk in          %             %\n"
  "name            blocks        blk      fragments        free blk     blk util\n"
  "             before    after freed   before    after before after before after\n"
  "---------- ----------------------- ----------------- ------------ ------------\n";

// The results table as it must read, rebuilt from the free-space figures
// out holds and the disk sizes: blocks freed, percentages, utilisations
// and the total computed afresh.
inline std::string expectedResults(const std::string &out, const std::map<std::string, long long> &sizes)
{
  size_t at = out.find(resultsHeader);
  if (at == std::string::npos)
    return "";
  std::string want = resultsHeader;
  at += strlen(resultsHeader);
  long long sFb = 0, sFa = 0, sFreed = 0, sGb = 0, sGa = 0;
  long double sUb = 0, sUa = 0;
  int n = 0;
  for (std::string line = lineAt(out, &at); !line.empty() && line[0] != ' '; line = lineAt(out, &at))
  {
    char name[64] = "";
    long long Fb = 0, Fa = 0, Gb = 0, Ga = 0, freed = 0;
    if (sscanf(line.c_str(), "%63s %lld %lld %lld %lld %lld", name, &Fb, &Fa, &freed, &Gb, &Ga) != 6 ||
        sizes.count(name) == 0)
      break;
    const long double S = sizes.at(name), ub = utilisation(S, Fb, Gb), ua = utilisation(S, Fa, Ga);
    freed = (Fa - Fb) / 32;
    want += printed("%-10s %8lld %8lld %5lld %8lld %8lld  %5.2f %5.2f  %5.2f %5.2f\n", name, Fb, Fa, freed, Gb, Ga,
                   static_cast<double>(Fb * 100.0L / S), static_cast<double>(Fa * 100.0L / S),
                   static_cast<double>(ub), static_cast<double>(ua));
    sFb += Fb, sFa += Fa, sFreed += freed, sGb += Gb, sGa += Ga, sUb += ub, sUa += ua, n++;
  }
  return want + printed("           ----------------------- -----------------               ------------\n"
                       "(total)    %8lld %8lld %5lld %8lld %8lld               %5.2f %5.2f\n\n",
                       sFb, sFa, sFreed, sGb, sGa, n > 0 ? static_cast<double>(sUb / n) : 0.0,
                       n > 0 ? static_cast<double>(sUa / n) : 0.0);
}

// Whether out holds the lines of want, its first at the start of a line.
inline bool holdsLines(const std::string &out, const std::string &want)
{
  for (size_t at = out.find(want); !want.empty() && at != std::string::npos; at = out.find(want, at + 1))
    if (at == 0 || out[at - 1] == '\n')
      return true;
  return false;
}

}  // namespace defragTables

#endif
