// The node lists a traversal command is given: names (node numbers or
// addresses) separated by commas resolved through the node table, in the
// order given, this node and repeats left out, a bad name or a list too
// long refused with its message on the tool's terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/sgmgr/PitNodeChoice.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/cfgmgr/tests/testNodes.h"

namespace {

// This node (number 1, 10.0.0.1), node 2 (10.1.2.3) and node 5
// (10.5.5.5).
class PitNodeChoiceTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    t.addSelf();
    t.add({2, "10.1.2.3", "n2", 2});
    t.add({5, "10.5.5.5", "n5", 5});
  }
  // The nodes' values, or the error as "err N".
  std::vector<uint32_t> parse(const char *list, Errno *errP)
  {
    std::vector<NodeAddr> nodes(PitMaxNodes);
    int n = -1;
    *errP = ParseNodeList(tool.fd(), t.cc, list, nodes.data(), &n);
    std::vector<uint32_t> out;
    for (int i = 0; i < n; i++)
      out.push_back(nodes[static_cast<size_t>(i)].value());
    return out;
  }
  static std::string repeated(const char *name, int times)
  {
    std::string s;
    for (int i = 0; i < times; i++)
      s += (i > 0 ? "," : "") + std::string(name);
    return s;
  }

  TestCluster t;
  CmdToolPeer tool;
};

TEST_F(PitNodeChoiceTest, ListsGiveEachOtherNodeOnceInTheOrderGiven)
{
  const std::string atLimit = repeated("2", PitMaxNodes), beyond = repeated("5", PitMaxNodes + 1);
  struct Case
  {
    const char *what;
    const char *list;
    Errno err;
    std::vector<uint32_t> nodes;
    const char *message;  // on the tool's terminal; "" for none
  } cases[] = {
    {"two numbers", "2,5", E_OK, {2, 5}, ""},
    {"the order given", "5,2", E_OK, {5, 2}, ""},
    {"an address", "10.5.5.5", E_OK, {5}, ""},
    {"this node by number and address", "1,2,10.0.0.1", E_OK, {2}, ""},
    {"a node three times", "2,10.1.2.3,2,5", E_OK, {2, 5}, ""},
    {"as many names as allowed", atLimit.c_str(), E_OK, {2}, ""},
    {"a number no node has", "2,99", E_NOENT, {}, "Node name or number '99' is not valid.\n"},
    {"an address no node has", "10.4.4.4,2", E_NOENT, {}, "Node name or number '10.4.4.4' is not valid.\n"},
    {"no text", "", E_INVAL, {}, ""},
    {"no list", nullptr, E_INVAL, {}, ""},
    {"one name beyond the limit", beyond.c_str(), E_INVAL, {}, "Too many values specified for option '-N'.\n"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    Errno err = E_OK;
    EXPECT_EQ(parse(c.list, &err), c.nodes);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(tool.text(), c.message);
  }
}

// Names read from the terminal a line at a time, white space between
// them, until an empty line or a read error; a bad name ends the reading
// with its error.
TEST_F(PitNodeChoiceTest, NamesFromTheTerminalUntilAnEmptyLineOrAnError)
{
  struct Case
  {
    const char *what;
    std::vector<std::string> lines;  // "!" a read error (5), its text "I/O error"
    Errno err;
    std::vector<uint32_t> nodes;
  } cases[] = {
    {"two lines and the empty one", {"5  1\t2", "10.1.2.3 5", ""}, E_OK, {5, 2}},
    {"a read error keeps what was read", {"2", "!"}, E_OK, {2}},
    // Last: the lines after the bad one stay unread.
    {"a bad name", {"2 99", "5", ""}, E_NOENT, {}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    for (const std::string &l : c.lines)
    {
      tool.answer(CMD_GETS, l == "!" ? 5 : 0, l == "!" ? "" : l);
      if (l == "!")
        tool.answer(CMD_STRERROR, 0, "I/O error");
    }
    std::vector<NodeAddr> nodes(PitMaxNodes);
    int n = -1;
    EXPECT_EQ(PIT_getNodesStdin(tool.fd(), t.cc, nodes.data(), &n), c.err);
    std::vector<uint32_t> got;
    for (int i = 0; i < n; i++)
      got.push_back(nodes[static_cast<size_t>(i)].value());
    EXPECT_EQ(got, c.nodes);
    const std::string out = tool.text();
    if (c.err == E_NOENT)
      EXPECT_EQ(out, "Node name or number '99' is not valid.\n");
    else if (c.lines.back() == "!")
      EXPECT_NE(out.find("I/O error"), std::string::npos) << out;
    else
      EXPECT_EQ(out, "");
  }
}

}  // namespace
