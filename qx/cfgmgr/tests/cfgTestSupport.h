// A directory of the test's own standing in for the installation
// directory: fixture scripts of the administration programs, the error
// files of their runs, and this node's interfaces as the tests give them.
#ifndef QX_CFGMGR_TESTS_CFGTESTSUPPORT_H
#define QX_CFGMGR_TESTS_CFGTESTSUPPORT_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/tasking/PipeErrorFile.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/classes/basic/NodeInterfaces.h"
#include "qx/classes/qxcomm/llcAddr.h"

class InstallDir
{
 public:
  InstallDir()
  {
    if (SCN.scnTableP == nullptr)
      SigChildNotify::classInit();
    char tmpl[] = "/tmp/kovacfgXXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/bin").c_str(), 0755);
    savedInstall = kovaInstallDir;
    kovaInstallDir = dir.c_str();
    errTemplate = dir + "/bxcommon.XXXXXX";
    savedTemplate = PipeErrorFile::tempTemplate;
    PipeErrorFile::tempTemplate = errTemplate.c_str();
    // bxcommon prints the file "nodelist" and its error output, and ends
    // with the code in "rc".
    script("bxcommon",
           "#!/bin/sh\n[ \"$1\" = getNodeList ] || exit 3\ncat " + dir + "/nodelist\n[ -f " + dir +
               "/stderr ] && cat " + dir + "/stderr >&2\nexit $(cat " + dir + "/rc 2>/dev/null || echo 0)\n");
  }
  ~InstallDir()
  {
    kovaInstallDir = savedInstall;
    PipeErrorFile::tempTemplate = savedTemplate;
    llc_my_interfaces.clear();
    llc_my_addr = IpAddr();
    system(("rm -rf " + dir).c_str());
  }
  void write(const std::string &rel, const std::string &text)
  {
    FILE *f = fopen((dir + "/" + rel).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  void script(const std::string &name, const std::string &text)
  {
    write("bin/" + name, text);
    chmod((dir + "/bin/" + name).c_str(), 0755);
  }
  void nodeList(const std::string &text) { write("nodelist", text); }
  static void interfaces(std::initializer_list<const char *> ips)
  {
    llc_my_interfaces.clear();
    llc_my_addr = IpAddr();
    for (const char *ip : ips)
      EXPECT_EQ(llc_my_interfaces.addip(IpAddr(inet_addr(ip)), IpAddr(inet_addr("255.255.255.0"))), E_OK);
  }

  std::string dir;

 private:
  const char *savedInstall;
  const char *savedTemplate;
  std::string errTemplate;
};

#endif
