// Directories through the FUSE mount with the real daemon: listings are
// counted and stamp the directory's last readdir time, a slow reader sees
// every name once while another process grows the directory through its
// splits, the superuser's file-control command reads a directory by
// inode number into its own buffer, and a rename stamps the times of the
// file and of both directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

const std::string kUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";

class FuseDirTest : public FuseMountedTest
{
 protected:
  FuseDirTest() : FuseMountedTest("fusedir") {}

  // A number after "label " or "label=" in s (-1 when there is none).
  static long long numberAfter(const std::string &s, const std::string &label)
  {
    for (const char *sep : {" ", "="})
    {
      size_t at = s.find(label + sep);
      if (at != std::string::npos)
        return atoll(s.c_str() + at + label.size() + 1);
    }
    return -1;
  }
  // The file-control command GET_DIR_BLOCK (33) on /brix/fs1/f with a
  // by-inode record: `args` after "ifile" (INO GEN POS BUFLEN [SNAP
  // MAGIC]), or the whole listing with "dirall INO GEN BUFLEN".
  RunResult byInode(const std::string &kind, const std::string &args, bool user = false)
  {
    return run((user ? kUser : std::string()) + TestNode::bin("kxclient") + " fattr /brix/fs1/f r 33 " + kind + " " +
               args);
  }
  // The generation in the entry "[NAME INO TYPE GEN]" of a by-inode
  // listing, "" when the listing has no such entry.
  static std::string genOf(const std::string &listing, const std::string &name, const std::string &ino,
                           const std::string &type)
  {
    const std::string head = "[" + name + " " + ino + " " + type + " ";
    const size_t at = listing.find(head);
    return at == std::string::npos ? "" : std::to_string(atoll(listing.c_str() + at + head.size()));
  }
  std::string inodeOf(const std::string &path) { return trimmed(run("stat -c %i " + path).out); }
  static std::string trimmed(std::string s)
  {
    while (!s.empty() && s.back() == '\n')
      s.pop_back();
    return s;
  }
};

// Each listing counts as a directory read call of the node and of the
// file system, and leaves its time in the directory's cached inode as the
// last readdir time: the access time the listing set.  A stat of the
// directory is no listing.
TEST_F(FuseDirTest, AListingIsCountedAndStampsTheLastReaddirTime)
{
  ASSERT_EQ(run("mkdir /brix/fs1/d && touch /brix/fs1/d/a && touch -a -d @978307200 /brix/fs1/d && echo ok").out,
            "ok\n");
  const std::string ino = inodeOf("/brix/fs1/d");
  std::string s = node->hook("rd dirstats " + ino);
  const long long dir0 = numberAfter(s, "dir"), fs0 = numberAfter(s, "fsdir");
  ASSERT_GE(dir0, 0) << s;
  EXPECT_EQ(numberAfter(s, "atime"), 978307200) << s;
  EXPECT_EQ(numberAfter(s, "last"), 0) << "never listed since it was cached: " << s;

  const long long before = atoll(run("date +%s").out.c_str());
  ASSERT_EQ(run("ls /brix/fs1/d").out, "a\n");
  s = node->hook("rd dirstats " + ino);
  const long long dir1 = numberAfter(s, "dir"), fs1 = numberAfter(s, "fsdir");
  EXPECT_GT(dir1, dir0) << s;
  EXPECT_EQ(fs1 - fs0, dir1 - dir0) << "one file system: " << s;
  EXPECT_GE(numberAfter(s, "last"), before) << s;
  // The same seconds and nanoseconds as the access time.
  const size_t last = s.find(" last "), atime = s.find(" atime ");
  ASSERT_NE(last, std::string::npos);
  ASSERT_NE(atime, std::string::npos);
  EXPECT_EQ(s.substr(last + 6, atime - last - 6), trimmed(s.substr(atime + 7))) << s;

  ASSERT_EQ(run("stat -c %F /brix/fs1/d").out, "directory\n");
  s = node->hook("rd dirstats");
  EXPECT_EQ(numberAfter(s, "dir"), dir1) << s;
  EXPECT_EQ(numberAfter(s, "fsdir"), fs1) << s;
}

// While one process lists a directory of 2,000 names with a small
// getdents buffer, another adds 5,000 names in 50 batches, one batch
// after each of the reader's calls, splitting the directory's blocks
// under the reader: every name that was there before comes back exactly
// once, and no name twice.
TEST_F(FuseDirTest, ASlowReaderSeesEveryNameOnceWhileAnotherProcessAdds5000)
{
  ASSERT_TRUE(node->writeVar("grow.py", R"PY(import ctypes, os, stat, struct, sys

libc = ctypes.CDLL(None, use_errno=True)
d = sys.argv[1]
for i in range(2000):
    os.mknod("%s/old-%d" % (d, i), 0o644 | stat.S_IFREG)
before = set(os.listdir(d))
go_r, go_w = os.pipe()
done_r, done_w = os.pipe()
child = os.fork()
if child == 0:
    # The adder: 100 names for each byte the reader sends.
    os.close(go_w)
    os.close(done_r)
    k = 0
    while os.read(go_r, 1):
        for j in range(100):
            os.mknod("%s/new-%d" % (d, k), 0o644 | stat.S_IFREG)
            k += 1
        os.write(done_w, b"x")
    os._exit(0)
os.close(go_r)
os.close(done_w)
fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
seen, calls, batches = [], 0, 0
buf = ctypes.create_string_buffer(512)
while True:
    n = libc.syscall(217, fd, buf, 512)
    if n < 0:
        print("error", ctypes.get_errno())
        sys.exit(1)
    if n == 0:
        break
    raw, pos = buf.raw, 0
    while pos < n:
        ino, off, reclen, typ = struct.unpack_from("QqHB", raw, pos)
        seen.append(raw[pos + 19:pos + reclen].split(b"\0", 1)[0].decode())
        pos += reclen
    calls += 1
    if batches < 50:
        os.write(go_w, b"x")
        os.read(done_r, 1)
        batches += 1
os.close(go_w)
os.waitpid(child, 0)
missing = [x for x in before if seen.count(x) != 1]
dup = len(seen) - len(set(seen))
now = len(os.listdir(d))
print("batches %d calls>50 %s missing %d dup %d names %d" % (batches, calls > 50, len(missing), dup, now))
)PY"));
  ASSERT_EQ(run("mkdir /brix/fs1/g && echo ok").out, "ok\n");
  EXPECT_EQ(run("timeout 240 python3 /var/brix/grow.py /brix/fs1/g").out,
            "batches 50 calls>50 True missing 0 dup 0 names 7000\n");
  EXPECT_EQ(run("ls -f /brix/fs1/g | wc -l").out, "7002\n");
}

// The directory read by inode (file-control command 33, superuser only,
// on an open file of the file system): entries go into the caller's
// buffer as records of name, inode number, file type and generation; the
// record tells how many and where the next call goes on.  The root is
// inode 3 whatever generation is asked; another directory is named by its
// number and the generation its entry keeps.
TEST_F(FuseDirTest, ADirectoryIsReadByInodeIntoTheCallersBuffer)
{
  ASSERT_EQ(run("touch /brix/fs1/f && mkdir /brix/fs1/d && touch /brix/fs1/d/x && ln -s x /brix/fs1/d/l && echo ok")
                .out,
            "ok\n");
  const std::string f = inodeOf("/brix/fs1/f"), d = inodeOf("/brix/fs1/d");
  RunResult r = byInode("ifile", "3 77 0 4096");
  ASSERT_TRUE(has(r.out, "result=0 errno=0 word=0x0 count=4 ")) << r.out << node->hostLog();
  EXPECT_TRUE(has(r.out, "[. 3 4 1]")) << r.out;
  EXPECT_TRUE(has(r.out, "[f " + f + " 8 ")) << r.out;
  EXPECT_TRUE(has(r.out, "[d " + d + " 4 ")) << r.out;
  EXPECT_EQ(numberAfter(r.out, "pos"), 0x7FFFFFFF) << r.out;
  // Every byte written is a record's: none beyond the bytes used.
  EXPECT_EQ(numberAfter(r.out, "used"), numberAfter(r.out, "written")) << r.out;
  // 20 bytes each for ".", "..", "f" and "d".
  EXPECT_EQ(numberAfter(r.out, "used"), 80) << r.out;

  // d by its number and the generation of its entry.
  const std::string gen = genOf(r.out, "d", d, "4"), fgen = genOf(r.out, "f", f, "8");
  ASSERT_NE(gen, "");
  ASSERT_NE(fgen, "");
  const std::string longName(255, 'a');
  ASSERT_EQ(run("touch /brix/fs1/d/" + longName + " && echo ok").out, "ok\n");
  r = byInode("ifile", d + " " + gen + " 0 4096");
  // A 255-byte name takes 272 bytes.
  EXPECT_TRUE(has(r.out, "result=0 errno=0 word=0x0 count=5 used=352 ")) << r.out;
  EXPECT_TRUE(has(r.out, "[" + longName + " " + inodeOf("/brix/fs1/d/" + longName) + " 8 ")) << r.out;
  EXPECT_TRUE(has(r.out, "[. " + d + " 4 " + gen + "]")) << r.out;
  EXPECT_TRUE(has(r.out, "[.. 3 4 1]")) << r.out;
  EXPECT_TRUE(has(r.out, "[x " + inodeOf("/brix/fs1/d/x") + " 8 ")) << r.out;
  EXPECT_TRUE(has(r.out, "[l " + inodeOf("/brix/fs1/d/l") + " 10 ")) << r.out;

  // A record that would end exactly at the buffer's end is not written:
  // 40 bytes hold "." only, 41 hold "." and ".."; the position then names
  // the next entry, and a call from it goes on there.  A buffer too small
  // for one record places none and keeps the position.
  struct Fit
  {
    std::string args, want;
  } fits[] = {
      {"3 0 0 40", "count=1 used=20 "},
      {"3 0 0 41", "count=2 used=40 "},
      {"3 0 0 20", "count=0 used=0 pos=0 "},
      {"3 0 0 0", "count=0 used=0 pos=0 "},
      {d + " " + gen + " 0 352", "count=4 used="},
      {d + " " + gen + " 0 353", "count=5 used=352 pos=2147483647 "},
  };
  for (const Fit &c : fits)
  {
    r = byInode("ifile", c.args);
    EXPECT_TRUE(has(r.out, "result=0 errno=0 word=0x0 " + c.want)) << c.args << ": " << r.out;
  }
  r = byInode("ifile", "3 0 0 40");
  const long long next = numberAfter(r.out, "pos");
  ASSERT_GT(next, 0) << r.out;
  r = byInode("ifile", "3 0 " + std::to_string(next) + " 4096");
  EXPECT_TRUE(has(r.out, "count=3 ")) << r.out;
  EXPECT_TRUE(has(r.out, "[.. ")) << r.out;
  EXPECT_FALSE(has(r.out, "[. ")) << r.out;

  // What the caller names is checked: the record's magic (192), no file
  // of the file system's own (2: the daemon keeps them apart from user
  // files and asserts when one is fetched as a user file), a number no
  // file has, a number beyond its inodes, a snapshot
  // that does not exist, a wrong generation (2), a file that is no
  // directory (20), a position no listing handed out (22), a buffer the
  // entries cannot be copied to (14); and only the superuser may ask (1,
  // before anything is read).
  // A number no file of this test has (they take their numbers from this
  // node's inode segment, which may lie anywhere).
  // (No quotes: run() puts the line inside single quotes itself.)
  const std::string used = run("find /brix/fs1 -xdev -exec stat -c %i {} +").out;
  ASSERT_EQ(used.rfind("3\n", 0), 0u) << "the listing starts with the root's number: " << used;
  long long unusedIno = 4007;
  while (used.find("\n" + std::to_string(unusedIno) + "\n") != std::string::npos ||
         used.rfind(std::to_string(unusedIno) + "\n", 0) == 0)
    unusedIno++;
  struct Bad
  {
    std::string args, want;
    bool user;
  } bads[] = {
      {"3 0 0 4096 0 287358992", "result=-1 errno=", false},
      {"2 0 0 4096", "word=0x2 ", false},
      {"1 0 0 4096", "word=0x2 ", false},
      {"0 0 0 4096", "word=0x2 ", false},
      {"4 0 0 4096", "word=0x2 ", false},
      {"100 0 0 4096", "word=0x2 ", false},
      {"5 0 0 4096", "word=0x2 ", false},
      {"6 0 0 4096", "word=0x2 ", false},
      {std::to_string(unusedIno) + " 0 0 4096", "word=0x2 ", false},
      {"4000000000 0 0 4096", "word=0x2 ", false},
      {"3 0 0 4096 5", "word=0x2 ", false},
      {d + " " + std::to_string(atoll(gen.c_str()) ^ 0x7) + " 0 4096", "word=0x2 ", false},
      {f + " " + fgen + " 0 4096", "word=0x14 ", false},
      {"3 0 0x10000000000 4096", "word=0x16 ", false},
      {"3 0 0x8000000000000000 4096", "word=0x16 ", false},
      {"3 0 0 4096 0 3490705425 16", "result=-1 errno=14 word=0xE ", false},
      {"3 0 0 4096", "result=-1 errno=1 ", true},
  };
  for (const Bad &c : bads)
  {
    r = byInode("ifile", c.args, c.user);
    EXPECT_TRUE(has(r.out, c.want)) << c.args << ": " << r.out << "inodes in use:\n" << used;
    EXPECT_FALSE(has(r.out, "count=1")) << c.args << ": " << r.out;
  }
  r = byInode("ifile", "3 0 0 4096 0 287358992");
  EXPECT_TRUE(has(r.out, "word=0xC0 ")) << r.out;
  // The files read by inode left no node behind: the mount ends cleanly.
  EXPECT_EQ(run("timeout 60 umount /brix/fs1").rc, 0);
}

// A directory of 5,000 names read by inode through a buffer of 1,000
// bytes, call after call, gives the same names as ls -f, each once.
TEST_F(FuseDirTest, ALargeDirectoryReadByInodeGivesEveryNameOnce)
{
  ASSERT_EQ(run("touch /brix/fs1/f && mkdir /brix/fs1/big && cd /brix/fs1/big && seq -f name-%g 5000 | xargs touch "
                "&& echo ok")
                .out,
            "ok\n");
  RunResult r = byInode("ifile", "3 0 0 4096");
  const std::string big = inodeOf("/brix/fs1/big");
  const std::string gen = genOf(r.out, "big", big, "4");
  ASSERT_NE(gen, "") << r.out;
  r = byInode("dirall", big + " " + gen + " 1000");
  std::istringstream in(r.out);
  std::string head;
  std::getline(in, head);
  EXPECT_TRUE(has(head, "result=0 errno=0 ")) << head;
  EXPECT_GT(numberAfter(head, "calls"), 100) << head;
  EXPECT_EQ(numberAfter(head, "entries"), 5002) << head;
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);)
    names.push_back(line);
  std::sort(names.begin(), names.end());
  std::istringstream ls(run("ls -f /brix/fs1/big | LC_ALL=C sort").out);
  std::vector<std::string> want;
  for (std::string line; std::getline(ls, line);)
    want.push_back(line);
  EXPECT_EQ(names, want);
}

// Rewrites, in the node's disk files, the inode number of every
// directory entry of `name` that names inode `from` to `to`, keeping the
// entry's flag bits: the entries patched, or -1 when a disk file cannot be
// read or written.  The image is read in large pieces and only the patched
// words are written back: a byte-wise stream over two 128 MiB disks and
// the whole image written again took most of the test's time on a loaded
// machine and filled the sparse files.
int rewriteEntryInode(const std::string &dir, const std::vector<std::string> &disks, const std::string &name,
                      uint32_t from, uint32_t to)
{
  int patched = 0;
  for (const std::string &d : disks)
  {
    const std::string path = dir + "/" + d;
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
      return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0)
    {
      close(fd);
      return -1;
    }
    std::string image(static_cast<size_t>(st.st_size), '\0');
    size_t have = 0;
    while (have < image.size())
    {
      const ssize_t n = pread(fd, &image[have], image.size() - have, static_cast<off_t>(have));
      if (n <= 0)
      {
        close(fd);
        return -1;
      }
      have += static_cast<size_t>(n);
    }
    // The inode word lies 8 bytes before the name in both entry forms.
    for (size_t at = image.find(name); at != std::string::npos; at = image.find(name, at + 1))
    {
      if (at < 8)
        continue;
      const auto *p = reinterpret_cast<const unsigned char *>(&image[at - 8]);
      const uint32_t w = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      if ((w & 0x0FFFFFFFu) != from)
        continue;
      const uint32_t n = (w & 0xF0000000u) | to;
      const unsigned char word[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                     static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
      if (pwrite(fd, word, sizeof word, static_cast<off_t>(at - 8)) != static_cast<ssize_t>(sizeof word))
      {
        close(fd);
        return -1;
      }
      patched++;
    }
    close(fd);
  }
  return patched;
}

// A directory entry damaged on the disk to name inode 2, one of the file
// system's own files: the listing still shows the name, but looking it up
// answers an error, not a daemon that asserted; the rest of the
// directory is served.
TEST_F(FuseDirTest, AnEntryNamingTheFileSystemsOwnFileIsAnErrorNotADeadDaemon)
{
  const std::string name = "entry-damaged-to-name-inode-two";
  ASSERT_EQ(run("touch /brix/fs1/" + name + " /brix/fs1/kept && sync && echo ok").out, "ok\n");
  const long ino = atol(run("stat -c %i /brix/fs1/" + name).out.c_str());
  ASSERT_GT(ino, 3);
  RunResult r = run("timeout 60 umount /brix/fs1");
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); }));
  ASSERT_GE(rewriteEntryInode(dir, diskFiles, name, static_cast<uint32_t>(ino), 2), 1);
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();

  r = run("ls -l /brix/fs1");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "cannot access")) << r.out;
  EXPECT_TRUE(has(r.out, name)) << r.out;
  EXPECT_TRUE(has(r.out, " kept\n")) << r.out;
  EXPECT_NE(run("stat /brix/fs1/" + name).rc, 0);
  EXPECT_EQ(kill(daemon, 0), 0) << console() << node->readVar("brixd.err");
  EXPECT_EQ(run("stat -c %i /brix/fs1/kept").rc, 0) << console();
  EXPECT_EQ(run("touch /brix/fs1/after && echo ok").out, "ok\n") << console();
}
// A rename changes the file it moves and both directories: the file's
// change time and each directory's modification and change times become
// the time of the rename, for a file renamed in its directory, a file and
// a directory moved to another one and a file that replaces another; the
// times stay what they became after a mount again.
TEST_F(FuseDirTest, ARenameStampsTheFileAndBothDirectories)
{
  ASSERT_EQ(run("cd /brix/fs1 && mkdir a b a/sub && : > a/f && : > a/g && : > b/old && echo ok").out, "ok\n");
  node->writeVar("rename.py", "import os, sys, time\n"
                              "src, dst = sys.argv[1], sys.argv[2]\n"
                              "before = time.time_ns()\n"
                              "os.rename(src, dst)\n"
                              "def fresh(p, t):\n"
                              "    return 'new' if getattr(os.stat(p), t) >= before else 'old'\n"
                              "a, b = os.path.dirname(src), os.path.dirname(dst)\n"
                              "print(fresh(dst, 'st_ctime_ns'), fresh(a, 'st_mtime_ns'), fresh(a, 'st_ctime_ns'),\n"
                              "      fresh(b, 'st_mtime_ns'), fresh(b, 'st_ctime_ns'))\n");
  const struct
  {
    const char *from, *to;
  } renames[] = {{"a/f", "a/f2"}, {"a/f2", "b/f"}, {"a/sub", "b/sub"}, {"a/g", "b/old"}};
  for (const auto &c : renames)
    EXPECT_EQ(run(std::string("/usr/bin/python3 /var/brix/rename.py /brix/fs1/") + c.from + " /brix/fs1/" + c.to +
                  " 2>&1")
                  .out,
              "new new new new new\n")
        << c.from << " to " << c.to;
  const std::string times = "stat -c \"%n %.9Y %.9Z\" /brix/fs1/a /brix/fs1/b /brix/fs1/b/f /brix/fs1/b/sub "
                            "/brix/fs1/b/old";
  const std::string before = run(times).out;
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(run(times).out, before);
}

}  // namespace
