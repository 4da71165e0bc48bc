// The monitor client's renderer of node-list answers, which also keeps the
// client's count of the names in the connection's list: while it is not 0
// a request for many nodes is answered once per listed name.
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/PmonClient.h"

namespace {

const char *const kSymbols[][2] = {{"+", "add"}, {"~", "del"}, {"!", "new"}, {"?", "s"}, {"-", "sub"}};

const char *keywordOf(const std::string &symbol)
{
  for (const auto &k : kSymbols)
    if (symbol == k[0])
      return k[1];
  return nullptr;
}

// A count the daemon sent: a decimal number of at most 9 digits, or -1.
long countOf(const std::string &text)
{
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return strtol(text.c_str(), nullptr, 10);
}

// The readable line of one name the request named, by its code.
void nameLine(const std::vector<std::string> &g, const std::string &sym)
{
  const char *ni = g[6].c_str(), *nx = g[7].c_str(), *ip = g[8].c_str(), *rc = g[3].c_str();
  const int code = atoi(rc);
  if (code == 0)
    pmonOut(151, "node name %s, OK (name used: %s, IP address %s)\n", ni, nx, ip);
  else if (code == 2 || code == 13 || code == 17)
  {
    if (code == 2 && g[7] == "?")
      pmonOut(153, "node name %s, status %s\n", ni, rc);
    else
      pmonOut(152, "node name %s, status %s (name used: %s, IP address %s)\n", ni, rc, nx, ip);
    if (code == 2 && sym == "-")
      pmonOut(155, "    node name is not in the node list (ignored)\n");
    else if (code == 2)
      pmonOut(154, "    unrecognized node name (ignored)\n");
    else if (code == 13)
      pmonOut(157, "    node name not permitted (remote cluster node.)\n");
    else
      pmonOut(156, "    node name is already in the node list (ignored)\n");
  }
  else
    pmonOut(153, "node name %s, status %s\n", ni, rc);
}

}  // namespace

// "add", "new", "sub": the count line, one line per name, the final line.
int PmonClient::nodeListNames(const std::vector<std::string> &f, const std::string &keyword, const std::string &sym)
{
  std::vector<std::string> c;
  if (!pmonFields(line, {"_n_ ", "_nn_ ", "_req_ ", "_rc_ ", "_t_ ", "_tu_ ", "_c_ "}, &c) || countOf(c[6]) < 0)
    return pmonUnexpected(*this);
  const long names = countOf(c[6]);
  const char *n = f[0].c_str(), *nn = f[1].c_str(), *kw = keyword.c_str(), *t = f[4].c_str(), *tu = f[5].c_str();
  if (parseable)
    pmonOut(146, "_nlist_ _n_ %s _nn_ %s _req_ %s _rc_ %s _t_ %s _tu_ %s _c_ %s\n", n, nn, kw, f[3].c_str(), t, tu,
            c[6].c_str());
  else
    pmonOut(149, "bxpmon node %s name %s nlist %s\ninitial status %s\nname count %s\ntimestamp %10s/%s\n", n, nn, kw,
            f[3].c_str(), c[6].c_str(), t, tu);
  int accepted = 0;
  std::vector<std::string> g;
  for (long i = 0; i < names; i++)
  {
    int rc = readLine(recvTimeoutMs);
    if (rc != PMON_OK)
      return rc;
    if (!pmonFields(line, {"_n_ ", "_nn_ ", "_req_ ", "_rc_ ", "_t_ ", "_tu_ ", "_ni_ ", "_nx_ ", "_nxip_ "}, &g))
      return pmonUnexpected(*this);
    if (g[3] == "0")
      accepted++;
    if (parseable)
      pmonOut(147, "_nlist_ _n_ %s _nn_ %s _req_ %s _rc_ %s _t_ %s _tu_ %s _ni_ %s _nx_ %s _nxip_ %s\n", g[0].c_str(),
              g[1].c_str(), kw, g[3].c_str(), g[4].c_str(), g[5].c_str(), g[6].c_str(), g[7].c_str(), g[8].c_str());
    else
      nameLine(g, sym);
  }
  if (names <= 0 && !parseable)
    pmonOut(150, "  no node names were processed\n");
  if (sym == "+")
    nodeCount += accepted;
  else if (sym == "!")
    nodeCount = accepted;
  else
    nodeCount = nodeCount > accepted ? nodeCount - accepted : 0;
  int rc = readLine(recvTimeoutMs);
  if (rc != PMON_OK)
    return rc;
  if (!pmonFields(line, {"_rc_ ", "_did_ ", "_nlc_ "}, &g))
    return pmonUnexpected(*this);
  if (parseable)
    pmonOut(148, "_nlist_ _n_ %s _nn_ %s _req_ %s _rc_ %s _t_ %s _tu_ %s _did_ %s _nlc_ %s\n", n, nn, kw, g[0].c_str(),
            t, tu, g[1].c_str(), g[2].c_str());
  else
    pmonOut(158, "final status %s\nnode names processed %s\ncurrent node list count %s\n", g[0].c_str(),
            g[1].c_str(), g[2].c_str());
  return readLine(recvTimeoutMs);
}

// "s": the count line, then one line per member.
int PmonClient::nodeListMembers(const std::vector<std::string> &f, const std::string &keyword)
{
  std::vector<std::string> c;
  if (!pmonFields(line, {"_n_ ", "_nn_ ", "_req_ ", "_rc_ ", "_t_ ", "_tu_ ", "_c_ "}, &c) || countOf(c[6]) < 0)
    return pmonUnexpected(*this);
  const long members = countOf(c[6]);
  const char *n = f[0].c_str(), *nn = f[1].c_str(), *kw = keyword.c_str(), *t = f[4].c_str(), *tu = f[5].c_str();
  if (parseable)
    pmonOut(161, "_nlist_ _n_ %s _nn_ %s _req_ %s _rc_ %s _t_ %s _tu_ %s _c_ %s\n", n, nn, kw, f[3].c_str(), t, tu,
            c[6].c_str());
  else
    pmonOut(163, "bxpmon node %s name %s nlist %s\nstatus %s\nname count %s\ntimestamp %10s/%s\n", n, nn, kw,
            f[3].c_str(), c[6].c_str(), t, tu);
  if (members <= 0 && !parseable)
    pmonOut(164, "  the node list is empty\n");
  std::vector<std::string> m;
  for (long i = 0; i < members; i++)
  {
    int rc = readLine(recvTimeoutMs);
    if (rc != PMON_OK)
      return rc;
    if (!pmonFields(line, {"_mbr_ ", "_ip_ "}, &m))
      return pmonUnexpected(*this);
    if (parseable)
      pmonOut(162, "_nlist_ _n_ %s _nn_ %s _req_ %s _rc_ %s _t_ %s _tu_ %s _mbr_ %s _ip_ %s\n", n, nn, kw,
              f[3].c_str(), t, tu, m[0].c_str(), m[1].c_str());
    else
      pmonOut(165, "node name %s, IP address %s\n", m[0].c_str(), m[1].c_str());
  }
  return readLine(recvTimeoutMs);
}

int PmonClient::renderNodeList()
{
  std::vector<std::string> f;
  if (!pmonFields(line, {"_n_ ", "_nn_ ", "_req_ ", "_rc_ ", "_t_ ", "_tu_ "}, &f))
    return pmonUnexpected(*this);
  const char *keyword = keywordOf(f[2]);
  if (keyword == nullptr || f[3] != "0")
    return pmonUnexpected(*this);
  const std::string sym = f[2];
  int rc = PMON_OK;
  if (sym == "~")
  {
    if (parseable)
      pmonOut(159, "_nlist_ _n_ %s _nn_ %s _req_ %s _rc_ %s _t_ %s _tu_ %s\n", f[0].c_str(), f[1].c_str(), keyword,
              f[3].c_str(), f[4].c_str(), f[5].c_str());
    else
      pmonOut(160, "bxpmon node %s name %s nlist %s status OK timestamp %10s/%s\n", f[0].c_str(), f[1].c_str(),
              keyword, f[4].c_str(), f[5].c_str());
    nodeCount = 0;
    rc = readLine(recvTimeoutMs);
  }
  else if (sym == "?")
    rc = nodeListMembers(f, keyword);
  else
    rc = nodeListNames(f, keyword, sym);
  if (rc != PMON_OK)
    return rc;
  if (!lineIs("_response_ end"))
    return pmonUnexpected(*this);
  return PMON_OK;
}
