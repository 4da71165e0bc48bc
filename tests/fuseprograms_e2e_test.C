// Ordinary programs on a file system mounted through FUSE, end to end with
// the real daemon and module on /brix/fs1 of one node: trees copied,
// archived, listed, moved and removed; many small files made, renamed,
// appended to and removed with fsync; a database; a sort with its
// temporary files on the mount; and the data again after a remount.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

// One program's run: the command line (run by sh inside the node, no
// single quotes) and what it must print.
struct Step
{
  const char *what;
  std::string command;
  std::string expected;
};

class FuseProgramsTest : public FuseFsTest
{
 protected:
  // Inodes for two copies of the trees, and the smallest recovery log:
  // the programs fill it many times over, so its wraps happen while they
  // run.
  explicit FuseProgramsTest(long long diskBytesArg = kDiskBytes) : FuseFsTest("fuseprog", diskBytesArg)
  {
    createOptions = " -N 20000 -L 262144";
  }
  // /var/brix/tmp/tree.py DIR: makes 30 directories of 100 files in DIR,
  // file f of directory d holding the Python expression `content` of d
  // and f.
  bool writeTreeScript(const std::string &content)
  {
    return node->writeVar("tmp/tree.py", "import os, sys\n"
                                         "for d in range(30):\n"
                                         "    os.makedirs('%s/d%d' % (sys.argv[1], d))\n"
                                         "    for f in range(100):\n"
                                         "        with open('%s/d%d/f%d' % (sys.argv[1], d, f), 'w') as o:\n"
                                         "            o.write(" + content + ")\n");
  }

  // Unmounts fs1: the daemon has taken the file system down (its
  // unmount's answer is on its console) and is still running.
  void unmountAndCheck()
  {
    EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
    EXPECT_TRUE(eventually([&] { return has(console(), "err 0: unmount fs1") || kill(daemon, 0) != 0; }))
        << console();
    EXPECT_EQ(kill(daemon, 0), 0) << node->readVar("brixd.err").substr(0, 4000);
    EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err").substr(0, 4000);
  }

  void runSteps(const std::vector<Step> &steps)
  {
    for (const Step &s : steps)
    {
      RunResult r = run(s.command);
      EXPECT_EQ(r.out.substr(0, 2000), s.expected) << s.what << ": " << s.command << "\n"
                                                   << node->readVar("brixd.err").substr(0, 4000);
      if (r.out != s.expected)
        break;
    }
    EXPECT_EQ(kill(daemon, 0), 0) << node->readVar("brixd.err");
    EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
  }
};

// A source tree of system headers (about 1,300 files and directories)
// with symbolic links (relative, absolute, dangling), hard links, an empty
// file and an empty directory, copied onto the mount, compared, listed,
// archived into another directory and back out, moved between directories
// and removed; then the file system is unmounted.  Every small file's last
// block is a fragment: on these 256 MiB of disks the copies do not fit in
// whole blocks.
TEST_F(FuseProgramsTest, TreesCopiedArchivedMovedAndRemoved)
{
  const std::string src = dir + "/src";
  RunResult r = runCommand("mkdir -p " + src + "/own/empty && cp -a /usr/include/linux /usr/include/x86_64-linux-gnu "
                           "/usr/include/ncursesw " + src + " && cd " + src + "/own && echo data > f && ln f hard && "
                           ": > zero && ln -s f rel && ln -s /usr/include/stdio.h abs && ln -s nowhere dangling && "
                           "cd .. && find . | wc -l && find . -type f | wc -l && find . -type l | wc -l");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::string nAll, nFiles, nLinks;
  {
    size_t a = r.out.find('\n'), b = r.out.find('\n', a + 1);
    nAll = r.out.substr(0, a + 1);
    nFiles = r.out.substr(a + 1, b - a);
    nLinks = r.out.substr(b + 1);
  }
  ASSERT_GT(atoi(nAll.c_str()), 1000) << r.out;
  ASSERT_GT(atoi(nLinks.c_str()), 10) << r.out;
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();

  const std::string fs = "/brix/fs1";
  const std::string out = dir + "/out";
  const std::string same = " && echo same";
  runSteps({
      {"copy", "cp -a " + src + " " + fs + "/a && echo ok", "ok\n"},
      {"compare", "diff -r --no-dereference " + src + " " + fs + "/a" + same, "same\n"},
      {"count", "cd " + fs + "/a && find . | wc -l && find . -type f | wc -l && find . -type l | wc -l",
       nAll + nFiles + nLinks},
      {"hard link", "stat -c %h:%i " + fs + "/a/own/f " + fs + "/a/own/hard | uniq | wc -l && stat -c %h " + fs +
                        "/a/own/f",
       "1\n2\n"},
      {"du", "du -s " + fs + "/a >/dev/null && echo ok", "ok\n"},
      {"ls -lR", "ls -lR " + fs + "/a | grep -c ^-", nFiles},
      {"tar in", "mkdir " + fs + "/b && (cd " + fs + "/a && tar cf - .) | (cd " + fs + "/b && tar xf -) && echo ok",
       "ok\n"},
      {"compare tar", "diff -r --no-dereference " + src + " " + fs + "/b" + same, "same\n"},
      {"tar out", "mkdir " + out + " && (cd " + fs + "/b && tar cf - .) | (cd " + out + " && tar xf -) && echo ok",
       "ok\n"},
      {"compare out", "diff -r --no-dereference " + src + " " + out + same, "same\n"},
      {"mv", "mkdir " + fs + "/d && mv " + fs + "/a " + fs + "/d/a2 && ls " + fs, "b\nd\n"},
      {"compare mv", "diff -r --no-dereference " + src + " " + fs + "/d/a2" + same, "same\n"},
      {"rm -rf", "rm -rf " + fs + "/d " + fs + "/b && ls -A " + fs + " | wc -l", "0\n"},
  });
  unmountAndCheck();
}

// Room for a 100 MiB sort with its temporary files and output.
class FuseProgramsDataTest : public FuseProgramsTest
{
 protected:
  FuseProgramsDataTest() : FuseProgramsTest(512LL << 20) {}
};

// What a script makes of many small files: each made and fsynced, half
// renamed into another directory, the rest appended to and fsynced, a
// quarter removed; it prints the counts and a digest of names and data.
const char *const kSmallFilesScript = R"(import os, sys, hashlib
top = sys.argv[1]; n = int(sys.argv[2])
os.makedirs(top + "/x"); os.makedirs(top + "/y")
for i in range(n):
    with open("%s/x/f%d" % (top, i), "w") as f:
        f.write("line %d\n" % i)
        f.flush(); os.fsync(f.fileno())
for i in range(0, n, 2):
    os.rename("%s/x/f%d" % (top, i), "%s/y/g%d" % (top, i))
for i in range(1, n, 2):
    with open("%s/x/f%d" % (top, i), "a") as f:
        f.write("more %d\n" % i * 3)
        os.fsync(f.fileno())
for i in range(0, n, 4):
    os.remove("%s/y/g%d" % (top, i))
)";

// The digest of what the script left.
const char *const kDigestScript = R"(import os, sys, hashlib
top = sys.argv[1]
h = hashlib.sha1()
for d in ("x", "y"):
    for name in sorted(os.listdir(top + "/" + d)):
        with open("%s/%s/%s" % (top, d, name), "rb") as f:
            h.update(name.encode() + b"\0" + f.read())
print(len(os.listdir(top + "/x")), len(os.listdir(top + "/y")), h.hexdigest())
)";

// A script's small files, a database and a sort whose temporary files lie
// on the mount, each checked against the same programs on the machine's
// own file system.
TEST_F(FuseProgramsDataTest, SmallFilesDatabaseAndSortMatchTheirCopies)
{
  const std::string fs = "/brix/fs1";
  const std::string ref = dir + "/ref";
  ASSERT_TRUE(node->writeVar("tmp/files.py", kSmallFilesScript));
  ASSERT_TRUE(node->writeVar("tmp/digest.py", kDigestScript));
  const std::string py = "/usr/bin/python3 /var/brix/tmp/";
  // The references, made on the machine's own file system.
  RunResult r = run("mkdir -p " + ref + " && " + py + "files.py " + ref + "/p 3000 && " + py + "digest.py " + ref +
                    "/p");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string smallFiles = r.out;
  const std::string sql = "create table t(k integer primary key, v text); "
                          "with recursive c(i) as (select 1 union all select i + 1 from c where i < 5000) "
                          "insert into t select i, hex(randomblob(40)) from c; "
                          "create index tv on t(v); delete from t where k % 7 = 0; "
                          "update t set v = lower(v) where k % 3 = 0;";
  r = run("seq 1 7000000 | awk \"{ print (\\$1 * 7919) % 1000003, \\$1 }\" > " + ref +
          "/input && sort -S 8M -T " + ref + " " + ref + "/input | md5sum && wc -c < " + ref + "/input");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string sorted = r.out.substr(0, r.out.find('\n') + 1);
  ASSERT_GT(atol(r.out.substr(r.out.find('\n') + 1).c_str()), 90L << 20) << r.out;

  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->hostLog();
  runSteps({
      {"small files", py + "files.py " + fs + "/p 3000 && " + py + "digest.py " + fs + "/p", smallFiles},
      {"sqlite3",
       "sqlite3 " + fs + "/db \"" + sql + "\" && sqlite3 " + fs + "/db \"pragma integrity_check; select count(*) from t;\"",
       "ok\n4286\n"},
      {"sort -T",
       "mkdir " + fs + "/tmp && cp " + ref + "/input " + fs + "/input && sort -S 8M -T " + fs + "/tmp " + fs +
           "/input -o " + fs + "/sorted && md5sum < " + fs + "/sorted && ls -A " + fs + "/tmp | wc -l",
       sorted + "0\n"},
  });
  unmountAndCheck();
}


// A cache of 100 files, far fewer than a working tree's.
class FuseProgramsSmallCacheTest : public FuseProgramsTest
{
 protected:
  FuseProgramsSmallCacheTest() { moreConfig = "maxFilesToCache 100\n"; }
};

// A git working tree of 3,000 files in 30 directories on the mount: git
// add, commit, status, a change committed, gc and status again succeed;
// each asks for its working directory while it visits far more files
// than the cache holds.
TEST_F(FuseProgramsSmallCacheTest, GitWorksInATreeLargerThanTheFileCache)
{
  if (run("command -v git >/dev/null && echo yes").out != "yes\n")
    GTEST_SKIP() << "no git on this machine";
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_TRUE(writeTreeScript("'%d %d\\n' % (d, f)"));
  const std::string git = "cd /brix/fs1/repo && git -c user.name=kova -c user.email=kova@localhost ";
  runSteps({
      {"tree", "/usr/bin/python3 /var/brix/tmp/tree.py /brix/fs1/repo && echo ok", "ok\n"},
      {"init and add", git + "init -q && " + git + "add -A && echo ok", "ok\n"},
      {"commit", git + "commit -qm one && " + git + "ls-files | wc -l", "3000\n"},
      {"status", git + "status --porcelain | wc -l", "0\n"},
      {"change", "echo more >> /brix/fs1/repo/d7/f42 && " + git + "status --porcelain", " M d7/f42\n"},
      {"commit a change", git + "commit -qam two && " + git + "rev-list --count HEAD", "2\n"},
      {"gc", git + "gc -q && echo ok", "ok\n"},
      {"status after gc", git + "status --porcelain | wc -l", "0\n"},
  });
  unmountAndCheck();
}

}  // namespace

// A file cache larger than the node has buffer descriptors for (a page
// pool of 64M keeps about 1,000 of them bound with 20,000 files cached).
class FuseProgramsLargeCacheTest : public FuseProgramsTest
{
 protected:
  FuseProgramsLargeCacheTest() { moreConfig = "maxFilesToCache 20000\n"; }
};

// tar unpacks 3,000 small files: their blocks' new addresses outnumber the
// descriptors, so binding more has the oldest files written and their
// addresses committed while the files stay cached.  Every byte is there,
// before and after a remount.
TEST_F(FuseProgramsLargeCacheTest, TarOfMoreSmallFilesThanDescriptorsKeepsEveryByte)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_TRUE(writeTreeScript("('%d %d ' % (d, f)) * (1 + (d * 100 + f) % 700)"));
  const std::string same = "diff -r /var/brix/tmp/src /brix/fs1/src && echo same";
  runSteps({
      {"tree", "/usr/bin/python3 /var/brix/tmp/tree.py /var/brix/tmp/src && echo ok", "ok\n"},
      {"tar", "tar cf /var/brix/tmp/t.tar -C /var/brix/tmp src && tar xf /var/brix/tmp/t.tar -C /brix/fs1 && echo ok",
       "ok\n"},
      {"unpacked", same, "same\n"},
  });
  unmountAndCheck();
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  runSteps({{"after the remount", same, "same\n"}});
  unmountAndCheck();
}
