#include "qx/classes/basic/Catalog.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// Restores CatHandle after a test that replaced it.
class CatalogTest : public ::testing::Test
{
protected:
  void SetUp() override { saved = CatHandle; }
  void TearDown() override
  {
    if (CatHandle != saved && CatHandle != nullptr && CatHandle != (nl_catd)-1)
      catclose(CatHandle);
    CatHandle = saved;
  }
  nl_catd saved;
};

TEST_F(CatalogTest, WithoutCatalogueTheDefaultIsReturnedAndErrnoKept)
{
  const char *dflt = "The brix daemon is shutting down abnormally.\n";
  const nl_catd handles[] = {nullptr, (nl_catd)-1};
  for (nl_catd h : handles)
  {
    CatHandle = h;
    for (int e : {0, EINTR, EOVERFLOW, ECANCELED, 133})
    {
      errno = e;
      EXPECT_EQ(CatGets(12, 1, dflt), dflt);
      EXPECT_EQ(errno, e);
    }
  }
}

TEST_F(CatalogTest, InitWithNoCatalogueInstalled)
{
  char dir[] = "/tmp/cattestXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/%N";
  setenv("NLSPATH", path.c_str(), 1);
  InitPelixNLS();
  unsetenv("NLSPATH");
  rmdir(dir);
  EXPECT_EQ(CatHandle, (nl_catd)-1);
  errno = ENOENT;
  const char *dflt = "Unknown option %s\n";
  EXPECT_EQ(CatGets(18, 3, dflt), dflt);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(CatalogTest, SigUsr1MaskIsRestored)
{
  CatHandle = (nl_catd)-1;
  sigset_t usr1, before, after;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  for (int how : {SIG_UNBLOCK, SIG_BLOCK})
  {
    pthread_sigmask(how, &usr1, nullptr);
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    CatGets(1, 1, "text");
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&before, SIGUSR1), sigismember(&after, SIGUSR1));
  }
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
}

// A catalogue built with the host's gencat.
class CatalogFileTest : public CatalogTest
{
protected:
  void SetUp() override
  {
    CatalogTest::SetUp();
    if (access("/usr/bin/gencat", X_OK) != 0)
      GTEST_SKIP() << "gencat is not installed";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string msg = std::string(dir) + "/brix.msg";
    cat = std::string(dir) + "/brix.cat";
    FILE *f = fopen(msg.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("$set 3\n"
          "1 Hallo %s\\n\n"
          "2 %2$s hat %1$d Platten\\n\n"
          "3 Falsch %d\\n\n"
          "4 Boese %s%n\\n\n"
          "5 Zu viel %s %s\\n\n"
          "6 Nur Text\n",
          f);
    fclose(f);
    std::string cmd = "/usr/bin/gencat " + cat + " " + msg;
    ASSERT_EQ(system(cmd.c_str()), 0);
    unlink(msg.c_str());
    CatHandle = catopen(cat.c_str(), 0);
    ASSERT_NE(CatHandle, (nl_catd)-1);
  }
  void TearDown() override
  {
    CatalogTest::TearDown();
    unlink(cat.c_str());
    rmdir(dir);
  }
  char dir[32] = "/tmp/cattestXXXXXX";
  std::string cat;
};

TEST_F(CatalogFileTest, TranslatedTextsReplaceTheDefault)
{
  errno = EAGAIN;
  EXPECT_STREQ(CatGets(3, 1, "Hello %s\n"), "Hallo %s\n");
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_STREQ(CatGets(3, 6, "Text only"), "Nur Text");

  // A translation may put the arguments in another order.
  const char *fmt = CatGets(3, 2, "%d disks on %s\n");
  EXPECT_STREQ(fmt, "%2$s hat %1$d Platten\n");
  char line[64];
  snprintf(line, sizeof line, fmt, 4, "node1");
  EXPECT_STREQ(line, "node1 hat 4 Platten\n");
}

TEST_F(CatalogFileTest, InitFindsTheCatalogueOnTheSearchPath)
{
  catclose(CatHandle);
  CatHandle = nullptr;
  std::string path = std::string(dir) + "/%N";
  setenv("NLSPATH", path.c_str(), 1);
  InitPelixNLS();
  unsetenv("NLSPATH");
  ASSERT_NE(CatHandle, (nl_catd)-1);
  EXPECT_STREQ(CatGets(3, 1, "Hello %s\n"), "Hallo %s\n");
}

TEST_F(CatalogFileTest, MissingOrIncompatibleTextsGiveTheDefault)
{
  struct
  {
    int set, num;
    const char *dflt;
  } cases[] = {
    {3, 9, "no such message %s\n"},  // not in the catalogue
    {4, 1, "no such set\n"},
    {3, 3, "Wrong %s\n"},            // %d where the default takes a string
    {3, 4, "Bad %s\n"},              // %n
    {3, 5, "Too many %s\n"},         // more arguments than the default
  };
  for (const auto &c : cases)
  {
    errno = EIO;
    EXPECT_EQ(CatGets(c.set, c.num, c.dflt), c.dflt) << c.set << "," << c.num;
    EXPECT_EQ(errno, EIO);
  }
}

TEST(CatFormat, Compatibility)
{
  struct
  {
    const char *text, *reference;
    bool ok;
  } cases[] = {
    {"%s", "%s", true},
    {"Text", "Other text", true},
    {"%% done", "100%%", true},
    {"%d", "%s", false},
    {"%s", "", false},
    {"", "%s", false},
    {"%2$s %1$d", "%d %s", true},
    {"%1$d %2$s", "%d %s", true},
    {"%1$s %2$d", "%d %s", false},
    {"%1$d %1$d %2$s", "%d %s", true},
    {"%1$d %1$s", "%d", false},
    {"%1$d %d", "%d %d", false},
    {"%2$s", "%d %s", false},
    {"%ld", "%lu", true},
    {"%lld", "%zd", true},
    {"%ld", "%d", false},
    {"%hhx %hd %c", "%d %u %i", true},
    {"%lc", "%c", false},
    {"%f", "%g", true},
    {"%Lf", "%f", false},
    {"%p", "%s", false},
    {"%ls", "%s", false},
    {"%-08.3f|%+5d|% x|%#o", "%e %d %x %o", true},
    {"%*d", "%d %d", true},
    {"%.*s", "%d %s", true},
    {"%2$*1$d", "%*d", true},
    {"%2$*d", "%*d", false},
    {"%m", "", true},
    {"%n", "%n", false},
    {"%s%n", "%s", false},
    {"100%", "100", false},
    {"%q", "", false},
    {"%70$d", "%d", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(catFormatCompatible(c.text, c.reference), c.ok)
        << "\"" << c.text << "\" for \"" << c.reference << "\"";
  EXPECT_FALSE(catFormatCompatible(nullptr, "%s"));
  EXPECT_TRUE(catFormatCompatible("plain", nullptr));
}

TEST(NlsVal, ItemCodesBothWays)
{
  struct
  {
    int host, portable;
  } cases[] = {
    {YESSTR, 46}, {NOSTR, 47}, {CODESET, CODESET}, {YESEXPR, YESEXPR}, {0, 0}, {-1, -1},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(LinuxToVorixNlsVal(c.host), c.portable);
    EXPECT_EQ(VorixToLinuxNlsVal(c.portable), c.host);
  }
}

TEST(NlsLangInfo, EmptyYesAndNoStringsAreFilledIn)
{
  setlocale(LC_ALL, "C");
  // The C locale has empty yes and no strings.
  ASSERT_STREQ(nl_langinfo(YESSTR), "");
  EXPECT_STREQ(new_nl_langinfo(YESSTR), "yes");
  EXPECT_STREQ(new_nl_langinfo(NOSTR), "no");
  EXPECT_STREQ(new_nl_langinfo(CODESET), nl_langinfo(CODESET));
  EXPECT_STREQ(new_nl_langinfo(YESEXPR), nl_langinfo(YESEXPR));
}

}  // namespace
