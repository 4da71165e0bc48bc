// The open-file dumps of the debug command on one node with fs1 mounted
// through FUSE: the open files, open instances and cached buffers of files
// a shell holds open while the dump runs, the stat cache, and the inode
// allocation map, each keyword printing its own part only; and the thread
// dumps, as an administrator types them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

// One thread of a thread dump: its name, whether it was listed among the
// idle threads, and its pool.
struct DumpedThread
{
  std::string name;
  bool idle;
  int pool;
};

std::vector<DumpedThread> dumpedThreads(const std::string &out)
{
  std::vector<DumpedThread> threads;
  bool idle = false;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
  {
    if (line == "  All non-idle threads:" || line == "  All idle threads:")
      idle = line[6] == 'i';
    const size_t desc = line.find(": desc 0x");
    if (line.size() > 4 && line.compare(0, 4, "    ") == 0 && line[4] != ' ' && desc != std::string::npos)
      threads.push_back({line.substr(4, desc - 4), idle, -1});
    else if (!threads.empty() && line.compare(0, 16, "      pthread 0x") == 0)
    {
      const size_t pool = line.rfind(" pool ");
      if (pool != std::string::npos)
        threads.back().pool = atoi(line.c_str() + pool + 6);
    }
  }
  return threads;
}

// The first number of the pool's utilization line, -1 when missing.
int poolCurrent(const std::string &out, const std::string &pool)
{
  const size_t at = out.find("\n    " + pool + ": ");
  return at == std::string::npos ? -1 : atoi(out.c_str() + at + pool.size() + 7);
}

class FileDumpTest : public FuseMountedTest
{
 protected:
  FileDumpTest() : FuseMountedTest("filedump") {}
  // The dump, run while the shell holds a written file open for writing
  // and a read one for reading.
  RunResult dumpWithFilesOpen(const std::string &what)
  {
    return run("exec 3>>/brix/fs1/w 4</brix/fs1/r && head -c 70000 /dev/urandom >&3 && head -c 1000 <&4 >/dev/null && "
               "timeout 120 " +
               TestNode::bin("debugcmdtool") + " dump \"" + what + "\"");
  }
  // A new file of 8 KiB, its dump command, and that dump run while one
  // process holds it open twice, with the open flags given in Python.
  std::string fileAndDump(const std::string &name)
  {
    EXPECT_EQ(run("head -c 8192 /dev/urandom > /brix/fs1/" + name + " && sync && echo ok").out, "ok\n") << console();
    std::string ino = run("stat -c %i /brix/fs1/" + name).out;
    EXPECT_FALSE(ino.empty());
    if (!ino.empty())
      ino.pop_back();
    return "timeout 120 " + TestNode::bin("debugcmdtool") + " dump \"file " + ino + "\"";
  }
  RunResult dumpWhileOpen(const std::string &name, const char *flagsA, const char *flagsB, const std::string &dump)
  {
    node->writeVar("tmp/" + name + ".py", std::string("import os, subprocess, sys\n") + "a = os.open('/brix/fs1/" +
                                              name + "', " + flagsA + ")\n" + "b = os.open('/brix/fs1/" + name +
                                              "', " + flagsB + ")\n" + "sys.stdout.flush()\n" +
                                              "subprocess.run(sys.argv[1:])\n");
    return run("python3 /var/brix/tmp/" + name + ".py " + dump);
  }
};

// Which lines each keyword prints, and which it leaves to the others.
TEST_F(FileDumpTest, EachKeywordPrintsTheOpenFilesPart)
{
  ASSERT_EQ(run("head -c 300000 /dev/urandom > /brix/fs1/r && : > /brix/fs1/w && sync && echo ok").out, "ok\n")
      << console();
  struct Case
  {
    const char *keyword;
    std::vector<std::string> shown, notShown;
  } cases[] = {
      {"instances",
       {"\nOpen instances in stripe group fs1:\n", "\nOpenFile: key ",
        "\n  OpenInstance at 0x", "    hasWritten 1 ", "    hasWritten 0 ", "    SMB oplock state: accMode '",
        "    nextInstP 0x", "    lastAccessTime ", "    prev1Offset 0x",
        // The open flags are the caller's, as the kernel passed them.
        "    data shipping state:\n      dsInstanceType nonDS\n      localDataShipID 00000000:00000000, openFlags 0x",
        "\n      dsStale 0 refnum 0, dsResultRC -1\n"},
       {"  BufferDesc: ", "Buffers for stripe group", "Inode allocation dump", "mutex busy"}},
      {"buffers",
       {"\nBuffers for stripe group fs1:\n", "\nOpenFile: key ", "  BufferDesc:    key ",
        "    addrValid ", "    assigned disk addr: ", " subblocks,", "    synched disk addr: ", "    dataBufP 0x",
        "    nextBdOnListP 0x", "    dataCopiedSnapId "},
       {"OpenInstance at", "Open instances in stripe group", "mutex busy"}},
      {"ialloc",
       {"Inode allocation dump for stripe group fs1:\n", "  IAlloc segment status:",
        "  Recently deallocated or prefetched inodes:"},
       {"OpenInstance at", "BufferDesc", "mutex busy"}},
  };
  for (const Case &c : cases)
  {
    RunResult r = dumpWithFilesOpen(c.keyword);
    EXPECT_EQ(r.rc, 0) << c.keyword << "\n" << r.out;
    for (const std::string &s : c.shown)
      EXPECT_TRUE(r.contains(s)) << c.keyword << ": " << s << "\n" << r.out;
    for (const std::string &s : c.notShown)
      EXPECT_FALSE(r.contains(s)) << c.keyword << ": " << s << "\n" << r.out;
  }
  // "ialloc all" adds the segments the summary leaves out.
  RunResult sum = dumpWithFilesOpen("ialloc"), all = dumpWithFilesOpen("ialloc all");
  EXPECT_GT(all.out.size(), sum.out.size()) << all.out;

  // The whole dump runs the three sections in full.
  RunResult whole = dumpWithFilesOpen("all");
  for (const char *s : {"===== dump instances =====\n\nOpen instances in stripe group fs1:\n",
                        "===== dump buffers =====\n\nBuffers for stripe group fs1:\n",
                        "===== dump ialloc =====\nInode allocation dump for stripe group fs1:\n"})
    EXPECT_TRUE(whole.contains(s)) << s << "\n" << whole.out.size();
}

// The open files with their metadata, the stat cache, and the inode and
// verbose forms of the keyword.
// A file's direct-I/O opens are counted while they are open, whether the
// module or the daemon opened and closed them: two held descriptors count
// 2, and once their closes arrive the count is back at 0.
TEST_F(FileDumpTest, DirectOpensOfAFileAreCountedWhileTheyAreOpen)
{
  const std::string dump = fileAndDump("d");
  RunResult held = dumpWhileOpen("d", "os.O_RDONLY | os.O_DIRECT", "os.O_RDWR | os.O_DIRECT", dump);
  EXPECT_TRUE(held.contains(", dioCount 2, ")) << held.out << console();
  RunResult after;
  EXPECT_TRUE(eventually([&] {
    after = run(dump);
    return after.contains(", dioCount 0, ");
  })) << after.out << console();
  EXPECT_FALSE(has(console(), "dioCount >= 0")) << console();
}

// The SMB counts and share modes of a file follow its opens, whether the
// module or the daemon opened and closed them: a reader and a writer held
// open count one each, and once their closes arrive both are back at 0.
TEST_F(FileDumpTest, TheOpensOfAFileAreCountedAsReadersAndWritersWhileTheyAreOpen)
{
  const std::string dump = fileAndDump("s");
  RunResult held = dumpWhileOpen("s", "os.O_RDONLY", "os.O_WRONLY", dump);
  EXPECT_TRUE(held.contains("SMB oplock state: nReaders 1 nWriters 1 nOplocksShared 0 nOplocksExclusive 0\n"))
      << held.out << console();
  // Their share modes too: read for the reader, write M for the writer.
  EXPECT_TRUE(held.contains("SMB share state: [ R(1) M(1) D: ]\n")) << held.out;
  // Each instance shows its own access.
  RunResult instances = dumpWhileOpen("s", "os.O_RDONLY", "os.O_WRONLY",
                                      "timeout 120 " + TestNode::bin("debugcmdtool") + " dump instances");
  for (const char *s : {"SMB oplock state: accMode 'read' oplkMode 'none'\n",
                        "SMB oplock state: accMode 'write' oplkMode 'none'\n"})
    EXPECT_TRUE(instances.contains(s)) << s << "\n" << instances.out;
  RunResult after;
  EXPECT_TRUE(eventually([&] {
    after = run(dump);
    return after.contains("SMB oplock state: nReaders 0 nWriters 0 ") &&
           after.contains("SMB share state: [ (no locks) D: ]\n");
  })) << after.out << console();
  EXPECT_FALSE(has(console(), "nReaders >= 0")) << console();
}

TEST_F(FileDumpTest, FilesShowsTheOpenFilesAndTheStatCache)
{
  ASSERT_EQ(run("head -c 300000 /dev/urandom > /brix/fs1/r && : > /brix/fs1/w && sync && echo ok").out, "ok\n")
      << console();
  const std::string inodeR = run("stat -c %i /brix/fs1/r").out;
  ASSERT_FALSE(inodeR.empty());
  const std::string inode = inodeR.substr(0, inodeR.size() - 1);
  // A compacted file of inode 4711 in the stat cache, as a file's last
  // release leaves one.
  // The compaction needs the table: each step is answered before the next.
  for (const std::string step : {"tmlktable 0", "tmlkcompact 4711"})
  {
    RunResult r = debugTest(step, step.substr(0, step.find(' ')) + ": ");
    ASSERT_EQ(r.rc, 0) << step << "\n" << r.out << console();
  }
  ASSERT_TRUE(eventually([&] { return has(console(), "tmlkcompact: key 4711"); })) << console();

  const std::vector<std::string> fileLines = {
      "\nFiles in stripe group fs1:\n", "\nOpenFile:  key ", "  inode " + inode + " snap 0 nlink 1 genNum 0x",
      "  metanode ", "  destroyOnLastClose 0, vfsReference ", "  inodeFlushFlag 0, ", "  syncIteration: init ",
      "\n  OpenFile data shipping state:\n    dsMode 'notDS',     dataShipID 00000000:00000000\n"
      "    dsInterrupted 0 open flags 0x1\n  OpenFile Fluxar state: sanState 'noFluxarMDC'\n"
      "  Fluxar metanode info: none\n",
      "  SMB oplock state: nReaders 0 ", "  status=USERFILE\n", "  inodeValid 1, ",
      "  cached inode flags:  exposed 0 ", "  file size 300000 (0x493E0), synchedFileSize ", "  atime ",
      "  owner uid 0 gid 0\n", "  dirLayoutP (nil)\n", "  inodeDAm: ", "    nSectors ", "  UpdateLogger 0x",
      "  dmOpaqueAttr1 0, dmOpaqueAttr2 0  hasXAttr 0\n", "  filesetId 0 (0), filesetRoot 0, noSnapRestore 0\n",
      "  data allocP 0x", "  metadata allocP 0x", "  indirectUpdateMergeWasInProgress 0\n",
      "\n  Free data file allocators: (", "\n  Free metadata file allocators: ("};
  const std::vector<std::string> statCacheLines = {
      "\nFileHashTab cleaner controls:\n", "  nFileCleaners ", "\nStat cache: ",
      "\n  CO_LIST_COMPACT_LRU lru head 0x", "\n  CO_LIST_COMPACT_DIRS lru head 0x"};
  const std::vector<std::string> entryLines = {
      "\n key 01000000:02000000:00001267:00000000, addr 0x", "  tokens: inode nl - mnode nl - dm nl - BR - fcntl -\n",
      "  inode number 4711 status 0 nlink 0 genNum 0x0 mode 00: ?---------\n", ", hdrComplete 0\n",
      "  sanHyperAllocated 0\n  vfsReference 0\n"};
  struct Case
  {
    std::string keyword;
    std::vector<std::vector<std::string>> shown;
    std::vector<std::string> notShown;
  } cases[] = {
      {"files", {fileLines, statCacheLines, entryLines}, {"IndBlock: magic", "OpenInstance at", "BufferDesc", "busy"}},
      {"file " + inode,
       {{"File with inode number " + inode + " in stripe group fs1:\n", "  inode " + inode + " snap 0 ",
         "  file size 300000 (0x493E0)"},
        statCacheLines},
       {"Files in stripe group", "Free data file allocators", "  inode number 4711 ", "busy"}},
      {"file 4711", {{"File with inode number 4711 in stripe group fs1:\n"}, statCacheLines, entryLines},
       {"OpenFile:", "busy"}},
      {"files verbose", {fileLines, statCacheLines, {"  indBlockDesc[0x", "      IndBlock: magic 0x112DF307 valid "}},
       {"OpenInstance at", "busy"}},
      {"filesets", {}, {"Files in stripe group", "Stat cache"}},
      {"file 4294967299", {{"Inode number 4294967299 is out of range\n"}}, {"stripe group", "Stat cache"}},
  };
  for (const Case &c : cases)
  {
    RunResult r = dumpWithFilesOpen(c.keyword);
    EXPECT_EQ(r.rc, 0) << c.keyword << "\n" << r.out;
    for (const auto &group : c.shown)
      for (const std::string &s : group)
        EXPECT_TRUE(r.contains(s)) << c.keyword << ": " << s << "\n" << r.out;
    for (const std::string &s : c.notShown)
      EXPECT_FALSE(r.contains(s)) << c.keyword << ": " << s << "\n" << r.out;
  }
  // "files verbose" is the plain dump followed by the verbose one.
  RunResult verbose = dumpWithFilesOpen("files verbose");
  EXPECT_EQ(countOf(verbose.out, "\nFiles in stripe group fs1:\n"), 2u) << verbose.out;
  RunResult whole = dumpWithFilesOpen("all");
  EXPECT_TRUE(whole.contains("===== dump files =====\n\nFiles in stripe group fs1:\n")) << whole.out.size();
}

// The workers a sequential writer woke end idle, each under the idle name:
// the whole thread dump lists every one the pool counts among the idle
// threads, and the short dump passes idle threads over.  The words after
// "dump" are the rest of the command line, quoted or not.
TEST_F(FileDumpTest, TheWholeThreadDumpListsTheIdleWorkers)
{
  const int prefetchWorkerPool = 8;
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/s bs=1M count=4 status=none && sync && echo ok").out, "ok\n")
      << console();
  const std::string dump = "timeout 120 " + TestNode::bin("debugcmdtool") + " dump ";
  RunResult all;
  size_t workers = 0;
  EXPECT_TRUE(eventually([&] {
    all = run(dump + "thread all");
    workers = 0;
    bool allIdle = true;
    for (const DumpedThread &t : dumpedThreads(all.out))
      if (t.pool == prefetchWorkerPool)
      {
        workers++;
        allIdle = allIdle && t.idle && t.name == "Idle prefetch/writebehind worker";
      }
    return allIdle && workers >= 2;
  })) << workers << "\n" << all.out << console();
  EXPECT_TRUE(all.contains("\n  All non-idle threads:\n")) << all.out;
  EXPECT_EQ(poolCurrent(all.out, "ThPoolPrefetchWorkers"), static_cast<int>(workers)) << all.out;
  RunResult quoted = run(dump + "\"thread all\"");
  EXPECT_TRUE(quoted.contains("\n  All idle threads:\n")) << quoted.out;

  RunResult brief = run(dump + "threads");
  EXPECT_EQ(brief.rc, 0) << brief.out;
  EXPECT_TRUE(brief.contains("\n  All non-idle threads:\n")) << brief.out;
  EXPECT_FALSE(brief.contains("All idle threads")) << brief.out;
  EXPECT_FALSE(brief.contains("Idle prefetch/writebehind worker")) << brief.out;
  EXPECT_EQ(poolCurrent(brief.out, "ThPoolPrefetchWorkers"), poolCurrent(all.out, "ThPoolPrefetchWorkers"))
      << brief.out;
}

// A block fetch being served is listed among the busy threads of the
// short thread dump under the name of its request's type.  The fetch of
// the first block of a file read after a remount (nothing of it cached)
// is held in its handler by a test-build trigger point until the test
// lets it go; the read then ends with the file's bytes.
TEST_F(FileDumpTest, AFetchBeingServedIsNamedByItsRequestType)
{
  ASSERT_EQ(run("head -c 300000 /dev/urandom > /var/brix/tmp/f && cp /var/brix/tmp/f /brix/fs1/f && sync && echo ok")
                .out,
            "ok\n")
      << console();
  ASSERT_EQ(remount(), "") << console();
  const std::string trigger = "timeout 120 " + TestNode::bin("msgtool") + " debug test trigger holdFileBlockFetch ";
  ASSERT_EQ(run(trigger + "1").rc, 0) << console();
  ASSERT_TRUE(eventually([&] { return has(console(), "Enabling trigger point holdFileBlockFetch"); })) << console();
  node->writeVar("tmp/read.sh", "cmp /brix/fs1/f /var/brix/tmp/f > /var/brix/tmp/read.out 2>&1\n"
                                "echo $? > /var/brix/tmp/read.rc\n");
  run("setsid sh /var/brix/tmp/read.sh < /dev/null > /dev/null 2>&1 &");

  const std::string dump = "timeout 120 " + TestNode::bin("debugcmdtool") + " dump threads";
  RunResult held;
  const auto serving = [&](const std::string &out) {
    for (const DumpedThread &t : dumpedThreads(out))
      if (t.name == "File block read fetch handler" && !t.idle)
        return true;
    return false;
  };
  const bool seen = eventually([&] {
    held = run(dump);
    return serving(held.out);
  });
  // Let the read go on whatever was seen.
  EXPECT_EQ(run(trigger + "-1").rc, 0) << console();
  EXPECT_TRUE(seen) << held.out << console();
  EXPECT_TRUE(held.contains("holdFileBlockFetch trigger")) << held.out;

  RunResult rc;
  EXPECT_TRUE(eventually([&] {
    rc = run("cat /var/brix/tmp/read.rc 2>/dev/null");
    return !rc.out.empty();
  })) << console();
  EXPECT_EQ(rc.out, "0\n") << node->readVar("tmp/read.out");
  RunResult after;
  EXPECT_TRUE(eventually([&] {
    after = run(dump);
    return !serving(after.out);
  })) << after.out;
}

}  // namespace
