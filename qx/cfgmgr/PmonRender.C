// The monitor client's renderers: each prints the answer line in the
// buffer (readable text, or keyword lines in parseable mode) and reads
// the line after its answer.
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/PmonClient.h"

namespace {

const char *s(const std::vector<std::string> &f, size_t i)
{
  return f[i].c_str();
}

}  // namespace

int PmonClient::renderFsIo()
{
  std::vector<std::string> f;
  const char *fs = strstr(line, " _fs_ ");
  if (fs != nullptr && fs[6] == '-' && (fs[7] == ' ' || fs[7] == '\0'))
  {
    if (!pmonFields(line, {"_n_ ", "_nn_ ", "_rc_ ", "_t_ ", "_tu_ ", "_cl_ ", "_fs_ "}, &f))
      return pmonUnexpected(*this);
    if (parseable)
      pmonOut(126, "_fs_io_s_ _n_ %s _nn_ %s _rc_ %s _t_ %s _tu_ %s _cl_ %s _fs_ %s \n", s(f, 0), s(f, 1), s(f, 2),
              s(f, 3), s(f, 4), s(f, 5), s(f, 6));
    else
      pmonOut(127, "bxpmon node %s name %s fs_io_s status %s\nno file systems mounted\n", s(f, 0), s(f, 1), s(f, 2));
    return readLine(recvTimeoutMs);
  }
  bool first = true;
  do
  {
    if (!pmonFields(line,
                    {"_n_ ", "_nn_ ", "_rc_ ", "_t_ ", "_tu_ ", "_cl_ ", "_fs_ ", "_d_ ", "_br_ ", "_bw_ ", "_oc_ ",
                     "_cc_ ", "_rdc_ ", "_wc_ ", "_dir_ ", "_iu_ "},
                    &f))
      (void)pmonUnexpected(*this);
    else if (parseable)
      pmonOut(124,
              "_fs_io_s_ _n_ %s _nn_ %s _rc_ %s _t_ %s _tu_ %s _cl_ %s _fs_ %s _d_ %s _br_ %s _bw_ %s _oc_ %s "
              "_cc_ %s _rdc_ %s _wc_ %s _dir_ %s _iu_ %s\n",
              s(f, 0), s(f, 1), s(f, 2), s(f, 3), s(f, 4), s(f, 5), s(f, 6), s(f, 7), s(f, 8), s(f, 9), s(f, 10),
              s(f, 11), s(f, 12), s(f, 13), s(f, 14), s(f, 15));
    else
    {
      if (!first)
        fputc('\n', stdout);
      first = false;
      pmonOut(125,
              "bxpmon node %s name %s fs_io_s OK\ncluster:        %s\nfilesystem:     %s\ndisks:          %10s\n"
              "timestamp:      %10s/%s\nbytes read:     %10s\nbytes written:  %10s\nopens:          %10s\n"
              "closes:         %10s\nreads:          %10s\nwrites:         %10s\nreaddir:        %10s\n"
              "inode updates:  %10s\n",
              s(f, 0), s(f, 1), s(f, 5), s(f, 6), s(f, 7), s(f, 3), s(f, 4), s(f, 8), s(f, 9), s(f, 10), s(f, 11),
              s(f, 12), s(f, 13), s(f, 14), s(f, 15));
    }
    int rc = readLine(recvTimeoutMs);
    if (rc != PMON_OK)
      return rc;
  } while (lineStarts("_bxpmon::"));
  return PMON_OK;
}

int PmonClient::renderIo()
{
  std::vector<std::string> f;
  if (!pmonFields(line,
                  {"_n_ ", "_nn_ ", "_rc_ ", "_t_ ", "_tu_ ", "_br_ ", "_bw_ ", "_oc_ ", "_cc_ ", "_rdc_ ", "_wc_ ",
                   "_dir_ ", "_iu_ "},
                  &f))
    return pmonUnexpected(*this);
  if (parseable)
    pmonOut(122,
            "_io_s_ _n_ %s _nn_ %s _rc_ %s _t_ %s _tu_ %s _br_ %s _bw_ %s _oc_ %s _cc_ %s _rdc_ %s _wc_ %s _dir_ %s "
            "_iu_ %s\n",
            s(f, 0), s(f, 1), s(f, 2), s(f, 3), s(f, 4), s(f, 5), s(f, 6), s(f, 7), s(f, 8), s(f, 9), s(f, 10),
            s(f, 11), s(f, 12));
  else
    pmonOut(123,
            "bxpmon node %s name %s io_s OK\ntimestamp:      %10s/%s\nbytes read:     %10s\nbytes written:  %10s\n"
            "opens:          %10s\ncloses:         %10s\nreads:          %10s\nwrites:         %10s\n"
            "readdir:        %10s\ninode updates:  %10s\n",
            s(f, 0), s(f, 1), s(f, 3), s(f, 4), s(f, 5), s(f, 6), s(f, 7), s(f, 8), s(f, 9), s(f, 10), s(f, 11),
            s(f, 12));
  return readLine(recvTimeoutMs);
}

int PmonClient::renderReset()
{
  std::vector<std::string> f;
  if (!pmonFields(line, {"_n_ ", "_nn_ ", "_rc_ ", "_t_ ", "_tu_ "}, &f))
    return pmonUnexpected(*this);
  if (parseable)
    pmonOut(120, "_reset_ _n_ %s _nn_ %s _rc_ %s _t_ %s _tu_ %s\n", s(f, 0), s(f, 1), s(f, 2), s(f, 3), s(f, 4));
  else
    pmonOut(121, "bxpmon node %s name %s reset OK\n", s(f, 0), s(f, 1));
  return readLine(recvTimeoutMs);
}

int PmonClient::renderVersion()
{
  std::vector<std::string> f;
  if (!pmonFields(line, {"_n_ ", "_nn_ ", "_v_ ", "_lv_ ", "_vt_ "}, &f))
    return pmonUnexpected(*this);
  if (parseable)
    pmonOut(118, "_ver_ _n_ %s _nn_ %s _v_ %s _lv_ %s _vt_ %s\n", s(f, 0), s(f, 1), s(f, 2), s(f, 3), s(f, 4));
  else
    pmonOut(119, "bxpmon node %s name %s version %s.%s.%s\n", s(f, 0), s(f, 1), s(f, 2), s(f, 3), s(f, 4));
  return readLine(recvTimeoutMs);
}

// One section of a "p" or "s" listing: its range lines up to the line that
// ends it, which stays in the buffer.
int PmonClient::histSection(const std::vector<std::string> &f, const std::string &kind, bool write, bool sizes)
{
  const char *which = write ? "write" : "read";
  if (parseable)
  {
    if (sizes)
      pmonOut(142, "_rhist_ _n_ %s _nn_ %s _req_ %s _rc_ %s _t_ %s _tu_ %s _k_ %s\n", s(f, 0), s(f, 1), s(f, 2),
              s(f, 3), s(f, 4), s(f, 5), kind.c_str());
    else
      pmonOut(134, "_rhist_ _n_ %s _nn_ %s _req_ %s _rc_ %s _t_ %s _tu_ %s _k_ %s\n", s(f, 0), s(f, 1), s(f, 2),
              s(f, 3), s(f, 4), s(f, 5), kind.c_str());
  }
  else if (sizes)
    pmonOut(141, "bxpmon node %s name %s rhist %s OK %s timestamp %10s/%s\n", s(f, 0), s(f, 1), s(f, 2), which,
            s(f, 4), s(f, 5));
  else
    pmonOut(135, "bxpmon node %s name %s rhist %s OK %s\n", s(f, 0), s(f, 1), s(f, 2), which);
  for (;;)
  {
    int rc = readLine(recvTimeoutMs);
    if (rc != PMON_OK)
      return rc;
    const bool size = lineStarts("_R_ ");
    if (!size && !lineStarts("_L_ "))
      return PMON_OK;
    if (parseable)
    {
      if (size)
        pmonOut(136, "%s\n", line);
      else
        pmonOut(137, "%s\n", line);
      continue;
    }
    // The values after the prefix; the keyword before a count ("_NR_",
    // "_NL_") is no value.
    std::vector<std::string> v;
    for (const char *p = line + 4; *p != '\0';)
    {
      p += strspn(p, " \t");
      size_t len = strcspn(p, " \t");
      if (len > 0 && !(len > 1 && p[0] == '_' && p[len - 1] == '_'))
        v.emplace_back(p, len);
      p += len;
    }
    v.resize(3);
    const char *low = v[0].c_str(), *high = v[1].c_str(), *count = v[2].c_str();
    if (sizes && size)
      pmonOut(143, "size range      %10s to %10s count %10s\n", low, high, count);
    else if (sizes)
      pmonOut(144, "  latency range %10s to %10s count %10s\n", low, high, count);
    else if (size)
      pmonOut(139, "size range      %10s to %10s\n", low, high);
    else
      pmonOut(140, "  latency range %10s to %10s\n", low, high);
  }
}

int PmonClient::renderHist()
{
  std::vector<std::string> f;
  size_t rest = 0;
  if (!pmonFields(line, {"_n_ ", "_nn_ ", "_req_ ", "_rc_ ", "_t_ ", "_tu_ "}, &f, &rest))
    return pmonUnexpected(*this);
  const std::string req = f[2];
  if (req != "off" && req != "on" && req != "nr" && req != "p" && req != "reset" && req != "s")
    return pmonUnexpected(*this);
  if (req == "nr")
  {
    const char *from = strstr(line, "_req_ ") + strlen("_req_ ");
    const char *to = strstr(from, " _rc_ ");
    if (to != nullptr)
      f[2].assign(from, size_t(to - from));
  }
  if ((req != "p" && req != "s") || f[3] != "0")
  {
    if (parseable)
      pmonOut(131, "_rhist_ _n_ %s _nn_ %s _req_ %s _rc_ %s _t_ %s _tu_ %s\n", s(f, 0), s(f, 1), s(f, 2), s(f, 3),
              s(f, 4), s(f, 5));
    else if (f[3] == "0")
      pmonOut(132, "bxpmon node %s name %s rhist %s OK\n", s(f, 0), s(f, 1), s(f, 2));
    else
    {
      pmonOut(133, "bxpmon node %s name %s rhist %s status %s\n", s(f, 0), s(f, 1), s(f, 2), s(f, 3));
      if (f[3] == "16")
        pmonOut(128, "lock is busy\n");
      else if (f[3] == "1")
        pmonOut(129, "rhist has not been turned on yet\n");
      else if (f[3] == "22")
        pmonOut(130, "range error\n");
    }
    return readLine(recvTimeoutMs);
  }
  const bool sizes = req == "s";
  std::vector<std::string> k;
  if (!pmonFields(line + rest, {"_k_ "}, &k))
    return pmonUnexpected(*this);
  int rc = histSection(f, k[0], k[0] == "w", sizes);
  if (rc != PMON_OK)
    return rc;
  // The read section ends with the write section's tag line.
  if (!lineStarts("_bxpmon::rh_ ") || !pmonFields(line, {"_n_ ", "_nn_ ", "_req_ ", "_rc_ ", "_t_ ", "_tu_ "}, &f, &rest) ||
      !pmonFields(line + rest, {"_k_ "}, &k))
    return pmonUnexpected(*this);
  if ((rc = histSection(f, k[0], k[0] == "w", sizes)) != PMON_OK)
    return rc;
  if (!lineIs("_response_ end") && !(nodeCount != 0 && lineIs("_subresponse_ end")))
    return pmonUnexpected(*this);
  if (parseable)
    pmonOut(138, "_end_\n");
  return PMON_OK;
}
