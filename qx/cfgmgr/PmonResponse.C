// The monitor client's reading of one response: its framing, one
// sub-response per listed node, the tag line that picks the renderer, the
// keyword fields, and the failure report of a node that did not answer.
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/PmonClient.h"

bool pmonFields(const char *line, const std::vector<const char *> &keys, std::vector<std::string> *valuesP,
                size_t *restP)
{
  valuesP->clear();
  const char *from = line;
  for (const char *key : keys)
  {
    const char *at = strstr(from, key);
    if (at == nullptr)
      return false;
    at += strlen(key);
    size_t len = strcspn(at, " \t\n\r\f\v");
    valuesP->emplace_back(at, len);
    from = at + len;
  }
  if (restP != nullptr)
    *restP = size_t(from - line);
  return true;
}

int pmonUnexpected(const PmonClient &c)
{
  pmonMsg(393, "Unexpected bxpmon response from file system daemon.\n");
  if (c.debug > 0)
    fprintf(stderr, "Response was '%s'\n", c.line);
  return PMON_UNEXPECTED;
}

int PmonClient::processResponse(const PmonCommand &cmd)
{
  pmonTrace(*this, 2, "in processResponse()\n");
  int rc = readLine(recvTimeoutMs);
  if (rc != PMON_OK)
    return rc;
  if (!lineStarts("_response_ begin bxpmon "))
    return pmonUnexpected(*this);
  if (nodeCount == 0)
  {
    rc = handleTagLine();
    if (rc == PMON_FAILURE_REPORTED)
      return PMON_FAILURE_ALONE;
    if (rc != PMON_OK && rc != PMON_LOST_QUORUM)
      return rc;
  }
  else
  {
    // The count may change while the node-list answer is rendered: the
    // answers expected are those of the list the request went to.
    const int listed = nodeCount;
    bool readMore = true;
    for (int i = 0; i < listed; i++)
    {
      if (i > 0 && !parseable)
        fputc('\n', stdout);
      rc = handleTagLine();
      if (rc == PMON_OK && !cmd.perNode)
      {
        readMore = false;
        break;
      }
      if (rc == PMON_LOST_QUORUM)
      {
        readMore = false;
        break;
      }
      if (rc != PMON_OK && rc != PMON_FAILURE_REPORTED)
        return rc;
      if (!lineIs("_subresponse_ end"))
        return pmonUnexpected(*this);
    }
    if (readMore && (rc = readLine(recvTimeoutMs)) != PMON_OK)
      return rc;
  }
  if (!lineIs("_response_ end"))
    return pmonUnexpected(*this);
  return PMON_OK;
}

int PmonClient::handleTagLine()
{
  int rc = readLine(recvTimeoutMs);
  if (rc != PMON_OK)
    return rc;
  if (lineStarts("_bxpmon::rpc-failure_ "))
    return renderFailure();
  const char *prefix = "_bxpmon::";
  if (!lineStarts(prefix))
    return pmonUnexpected(*this);
  const char *name = line + strlen(prefix);
  const char *end = strchr(name, '_');
  const PmonCommand *cmdP = end == nullptr ? nullptr : pmonCommandByWire(name, size_t(end - name));
  if (cmdP == nullptr)
    return pmonUnexpected(*this);
  switch (cmdP->renderer)
  {
    case PR_FS_IO: return renderFsIo();
    case PR_IO: return renderIo();
    case PR_RESET: return renderReset();
    case PR_VERSION: return renderVersion();
    case PR_HIST: return renderHist();
    case PR_NODE_LIST: return renderNodeList();
    case PR_TEST: return PMON_OK;
  }
  return pmonUnexpected(*this);
}

int PmonClient::renderFailure()
{
  std::vector<std::string> f;
  if (!pmonFields(line, {"_n_ ", "_nn_ ", "_rc_ ", "_t_ ", "_tu_ "}, &f))
    return pmonUnexpected(*this);
  if (atoi(f[2].c_str()) == PMON_LOST_QUORUM)
  {
    if (parseable)
      pmonOut(169, "_failed_ _n_ %s _nn_ %s _rc_ %s _t_ %s _tu_ %s\n", f[0].c_str(), f[1].c_str(), f[2].c_str(),
              f[3].c_str(), f[4].c_str());
    else
    {
      pmonOut(170, "bxpmon node %s name %s: failure status %s timestamp %s/%s\n", f[0].c_str(), f[1].c_str(),
              f[2].c_str(), f[3].c_str(), f[4].c_str());
      pmonOut(171, "  lost quorum\n");
    }
    int rc = readLine(recvTimeoutMs);
    return rc != PMON_OK ? rc : PMON_LOST_QUORUM;
  }
  if (!pmonFields(line, {"_n_ ", "_nn_ ", "_fn_ ", "_fnn_ ", "_rc_ ", "_t_ ", "_tu_ "}, &f))
    return pmonUnexpected(*this);
  if (parseable)
    pmonOut(166, "_failed_ _n_ %s _nn_ %s _fn_ %s _fnn_ %s _rc_ %s _t_ %s _tu_ %s\n", f[0].c_str(), f[1].c_str(),
            f[2].c_str(), f[3].c_str(), f[4].c_str(), f[5].c_str(), f[6].c_str());
  else
  {
    pmonOut(167, "bxpmon node %s name %s:\n  from node %s from name %s: failure status %s timestamp %s/%s\n",
            f[0].c_str(), f[1].c_str(), f[2].c_str(), f[3].c_str(), f[4].c_str(), f[5].c_str(), f[6].c_str());
    if (f[4] == "233")
      pmonOut(168, "  node failed (or never started)\n");
  }
  int rc = readLine(recvTimeoutMs);
  return rc != PMON_OK ? rc : PMON_FAILURE_REPORTED;
}
