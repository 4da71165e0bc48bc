// Damaged disk images, end to end: fs1 made on two 128 MiB file disks,
// a 20 MiB file written (it has an indirect block) and a small directory,
// the daemon stopped, then for each case the disk files as they were with
// one damage done to them, the daemon started again and fs1 mounted.  Each
// damage is refused at the mount or answered with an error where it lies;
// no case reads wrong bytes, and the daemon never dies of it.  A damaged
// directory block that the log replay after a kill meets costs that
// directory only.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/disk/diskdescr.h"
#include "qx/fs/DirBlockHeader.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/stripe/SGDescHeader.h"

#include "tests/support/DiskImage.h"
#include "tests/support/FuseFsTest.h"

namespace {

const long long kFileBytes = 20LL << 20;
const char kEntryName[] = "entry-of-the-damaged-directory";

class DamagedDiskTest : public FuseFsTest
{
 protected:
  DamagedDiskTest() : FuseFsTest("damageddisk") {}

  std::string disk(const std::string &d) const { return dir + "/" + d; }

  // The daemon gone with fs1 closed: nothing of it is cached, the disk
  // files are as the daemon left them.
  void stopDaemon()
  {
    run("timeout 60 umount /brix/fs1");
    ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
    kill(daemon, SIGKILL);
    ASSERT_TRUE(daemonCleanedUp()) << node->hostLog();
    run("umount -l /brix/fs1");
  }
  // The disk files as they were after the set-up.
  void restoreDisks()
  {
    for (const std::string &d : diskFiles)
      ASSERT_EQ(runCommand("cp --sparse=always " + disk(d) + ".kept " + disk(d) + " && echo ok").out, "ok\n") << d;
  }
};

// What a damaged image must give.
enum Expect
{
  RefusedOrFileError,  // the mount fails, or reading /brix/fs1/f does
  RefusedOrDirError,   // the mount fails, or listing /brix/fs1/dir does
  NoWrongData,         // anything but wrong bytes: the damage may lie on a path the checks do not take
};

struct DamageCase
{
  const char *name;
  Expect expect;
  // Done to the disk files; false when the damage could not be made.
  std::function<bool()> damage;
  // What the mount's output, the console or the system log must say (each
  // of them), or none.
  std::vector<std::string> says;
};

TEST_F(DamagedDiskTest, EachDamagedImageIsRefusedOrAnErrorNeverWrongData)
{
  ASSERT_NO_FATAL_FAILURE(captureSyslog());
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("head -c " + std::to_string(kFileBytes) + " /dev/urandom > /var/brix/tmp/ref && cp "
                "/var/brix/tmp/ref /brix/fs1/f && mkdir /brix/fs1/dir && echo small > /brix/fs1/dir/" +
                kEntryName + " && sync && echo ok")
              .out,
            "ok\n");
  const uint32_t ino = static_cast<uint32_t>(atol(run("stat -c %i /brix/fs1/f").out.c_str()));
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  std::vector<std::string> images(diskFiles.size());
  for (size_t i = 0; i < diskFiles.size(); i++)
  {
    ASSERT_EQ(runCommand("cp --sparse=always " + disk(diskFiles[i]) + " " + disk(diskFiles[i]) + ".kept && echo ok").out,
              "ok\n");
    ASSERT_TRUE(readImage(disk(diskFiles[i]), &images[i]));
  }

  // Where the blocks to damage lie: the disk's index and the offset.
  struct Place
  {
    int d = -1;
    long long at = -1;
  };
  auto find = [&](const std::function<long long(const std::string &)> &in) {
    Place p;
    for (size_t i = 0; i < images.size() && p.at < 0; i++)
      if ((p.at = in(images[i])) >= 0)
        p.d = static_cast<int>(i);
    return p;
  };
  const Place ind = find([&](const std::string &im) { return indirectBlockIn(im, ino); });
  ASSERT_GE(ind.at, 0) << "no indirect block of inode " << ino;
  // The inode: a user file's status in byte 8 and the size in bytes 16..23.
  const Place inode = find([](const std::string &im) {
    return findSector(im, [](const unsigned char *p, size_t) {
      return (p[8] & 7) == 1 && imageBe32(p + 16) == 0 && imageBe32(p + 20) == static_cast<uint32_t>(kFileBytes);
    });
  });
  ASSERT_GE(inode.at, 0);
  const Place dirBlock = find([](const std::string &im) {
    return findSector(im, [](const unsigned char *p, size_t room) {
      const std::string s(reinterpret_cast<const char *>(p), room < 4096 ? room : 4096);
      return imageBe32(p) == DirBlockMagic && s.find(kEntryName) != std::string::npos;
    });
  });
  ASSERT_GE(dirBlock.at, 0);
  const Place allocSeg = find([](const std::string &im) {
    return findSector(im, [](const unsigned char *p, size_t) { return imageBe32(p) == 0x04535474 && imageBe32(p + 4) == 1; });
  });
  ASSERT_GE(allocSeg.at, 0);
  const Place sgDesc = find([](const std::string &im) {
    return findSector(im, [](const unsigned char *p, size_t) { return imageBe32(p) == SGDescMagic; });
  });
  ASSERT_GE(sgDesc.at, 0);

  auto flip = [&](const Place &p, long long offset) {
    const std::string &im = images[static_cast<size_t>(p.d)];
    const char was = im[static_cast<size_t>(p.at + offset)];
    return patchImage(disk(diskFiles[static_cast<size_t>(p.d)]), p.at + offset, std::string(1, static_cast<char>(~was)));
  };
  auto cut = [&](const std::string &d, long long bytes) { return truncate(disk(d).c_str(), bytes) == 0; };
  // The first address entry of the level-1 block: its disk number and
  // sector words (12-byte addresses) at 44..55.
  const long long firstEntry = IndirectBlock::headerLen;
  // The structure error of a block that failed its check, naming fs1.
  const std::vector<std::string> kValidateEntry = {"Invalid disk data structure.  Error code 108.", "Volume fs1"};
  const std::string kCutD1 = "Disk d1 has 204800 sectors, fewer than the 262144 of its file system descriptor";
  const std::string kCutD2 = "Disk d2 has 204800 sectors, fewer than the 262144 of its file system descriptor";

  const DamageCase cases[] = {
    {"d2 cut from 128 MiB to 100 MiB", RefusedOrFileError, [&] { return cut("d2", 100LL << 20); }, {kCutD2}},
    {"d1 cut from 128 MiB to 100 MiB", RefusedOrFileError, [&] { return cut("d1", 100LL << 20); }, {kCutD1}},
    {"a byte of the sector of the indirect block's first address", RefusedOrFileError,
     [&] { return flip(ind, firstEntry + 6); }, kValidateEntry},
    {"a byte of the disk number of the indirect block's first address", RefusedOrFileError,
     [&] { return flip(ind, firstEntry + 3); }, kValidateEntry},
    {"the indirect block's magic", RefusedOrFileError, [&] { return flip(ind, 0); }, kValidateEntry},
    {"the indirect block's checksum word", RefusedOrFileError,
     [&] { return flip(ind, offsetof(IndirectBlock, checksum) + 3); }, kValidateEntry},
    {"the indirect block's first sector zeroed", RefusedOrFileError,
     [&] { return patchImage(disk(diskFiles[static_cast<size_t>(ind.d)]), ind.at, std::string(512, '\0')); },
     kValidateEntry},
    {"a byte of the file's inode", RefusedOrFileError, [&] { return flip(inode, 128 + 6); }, kValidateEntry},
    {"the directory block's free list pointing at its hash table", RefusedOrDirError,
     [&] {
       const std::string &im = images[static_cast<size_t>(dirBlock.d)];
       return patchImage(disk(diskFiles[static_cast<size_t>(dirBlock.d)]),
                         dirBlock.at + static_cast<long long>(offsetof(DirBlockHeader, freeListHead)),
                         im.substr(static_cast<size_t>(dirBlock.at) + offsetof(DirBlockHeader, hashTabRef), 2));
     },
     {}},
    {"a byte of an allocation segment", NoWrongData, [&] { return flip(allocSeg, 100); }, {}},
    {"a byte of a file system descriptor", NoWrongData, [&] { return flip(sgDesc, 40); }, {}},
    {"d2's disk descriptor zeroed", RefusedOrFileError,
     [&] { return patchImage(disk("d2"), DiskDescSector * 512LL, std::string(512, '\0')); }, {}},
    // The node reaches the disk files through its own nodes of them: the
    // contents change places, not the files.
    {"d1 and d2 swapped", RefusedOrFileError,
     [&] {
       return runCommand("cp --sparse=always " + disk("d2") + ".kept " + disk("d1") + " && cp --sparse=always " +
                         disk("d1") + ".kept " + disk("d2") + " && echo ok")
                .out == "ok\n";
     },
     {}},
  };
  for (const DamageCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restoreDisks());
    ASSERT_TRUE(c.damage());
    const size_t consoleBefore = console().size(), syslogBefore = node->readVar("syslog.txt").size();
    ASSERT_TRUE(startDaemon()) << console();
    const RunResult m = mount("fs1");
    RunResult file, list;
    bool same = false;
    if (m.rc == 0)
    {
      file = run("cat /brix/fs1/f > /var/brix/tmp/got 2>/var/brix/tmp/err; echo $?; cat /var/brix/tmp/err");
      same = run("cmp -s /var/brix/tmp/ref /var/brix/tmp/got && echo same").out == "same\n";
      list = run("ls /brix/fs1/dir 2>&1; cat /brix/fs1/dir/" + std::string(kEntryName) + " 2>&1");
    }
    const bool fileRead = m.rc == 0 && file.out.compare(0, 2, "0\n") == 0;
    const std::string seen = "mount: " + std::to_string(m.rc) + " " + m.out + "\nfile: " + file.out + "\nlist: " +
                             list.out + "\n" + console().substr(consoleBefore);
    EXPECT_FALSE(fileRead && !same) << "wrong data read\n" << seen;
    EXPECT_FALSE(m.rc == 0 && has(list.out, kEntryName) && !has(list.out, "small") && !has(list.out, "error"))
        << "the directory's entry read wrong\n" << seen;
    if (c.expect == RefusedOrFileError)
    {
      EXPECT_TRUE(m.rc != 0 || !fileRead) << "mounted and read\n" << seen;
    }
    if (c.expect == RefusedOrDirError)
    {
      EXPECT_TRUE(m.rc != 0 || !has(list.out, "small")) << "mounted and listed\n" << seen;
    }
    for (const std::string &text : c.says)
    {
      EXPECT_TRUE(has(m.out, text) || has(console().substr(consoleBefore), text) ||
                  eventually([&] { return has(node->readVar("syslog.txt").substr(syslogBefore), text); },
                             std::chrono::seconds(10)))
          << text << "\n" << seen;
    }
    EXPECT_EQ(kill(daemon, 0), 0) << "the daemon died\n" << node->readVar("brixd.err");
    EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
    ASSERT_NO_FATAL_FAILURE(stopDaemon());
  }
}

}  // namespace

// d1 cut to 0 bytes under the running daemon while dd writes a file with
// fsync: the reads of d1 that find no data are I/O errors, never zeros
// taken for data (the disk is marked failed: the disk layer's unit test
// shows that part), and no write after the one in flight grows the cut
// file again.  Files
// written before read back whole or fail, and so does dd's file when dd
// says it succeeded.
TEST_F(DamagedDiskTest, ADiskFileCutUnderTheDaemonFailsTheDiskAndNoReadGivesWrongData)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  ASSERT_EQ(run("cd /var/brix/tmp && for i in 1 2 3 4 5 6 7 8; do head -c 2097152 /dev/urandom > r$i && "
                "cp r$i /brix/fs1/f$i || exit 1; done; head -c 33554432 /dev/urandom > src && sync && echo ok")
              .out,
            "ok\n");
  // Nothing of the files cached: their reads go to the disks.
  ASSERT_EQ(remount(), "") << console();
  run("setsid sh -c \"dd if=/var/brix/tmp/src of=/brix/fs1/big bs=1M conv=fsync 2>/var/brix/tmp/dd.err; "
      "echo \\$? > /var/brix/tmp/dd.rc\" > /dev/null 2>&1 < /dev/null &");
  ASSERT_TRUE(eventually([&] {
    return atoll(run("stat -c %s /brix/fs1/big 2>/dev/null").out.c_str()) >= (4LL << 20) ||
           !node->readVar("tmp/dd.rc").empty();
  }));
  ASSERT_EQ(truncate(disk("d1").c_str(), 0), 0);
  ASSERT_TRUE(eventually([&] { return !node->readVar("tmp/dd.rc").empty(); })) << console();

  int failed = 0;
  for (int i = 1; i <= 8; i++)
  {
    const std::string f = "f" + std::to_string(i);
    const RunResult r = run("cat /brix/fs1/" + f + " > /var/brix/tmp/got 2>/dev/null && cmp -s /var/brix/tmp/got "
                            "/var/brix/tmp/r" + std::to_string(i) + " && echo same || echo failed");
    EXPECT_TRUE(r.out == "same\n" || r.out == "failed\n") << f << ": " << r.out;
    if (r.out == "failed\n")
    {
      // Failed, not different.
      EXPECT_NE(run("cat /brix/fs1/" + f + " > /dev/null 2>&1 && echo read").out, "read\n") << f << " read wrong";
      failed++;
    }
  }
  EXPECT_GT(failed, 0) << "every file read back whole from a disk cut to nothing" << console();
  if (node->readVar("tmp/dd.rc") == "0\n")
  {
    const RunResult r = run("cat /brix/fs1/big > /var/brix/tmp/got 2>/dev/null && (cmp -s /var/brix/tmp/got "
                            "/var/brix/tmp/src && echo same || echo different) || echo failed");
    EXPECT_NE(r.out, "different\n") << "dd succeeded and its file reads wrong";
  }
  struct stat st;
  ASSERT_EQ(stat(disk("d1").c_str(), &st), 0);
  // The one write the daemon had in flight when the file was cut may land
  // (a write cannot be told to stop at the end of a file); none after it.
  EXPECT_LE(static_cast<long long>(st.st_blocks) * 512, 1LL << 20)
      << "writes grew the cut disk file again: size " << st.st_size;
  EXPECT_EQ(kill(daemon, 0), 0) << "the daemon died\n" << node->readVar("brixd.err");
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
}

// Every copy of a directory block on the disk files that holds NAME (the
// live block and any it was moved or grown from): the entry's end tag set
// to a length it does not have.  The number of copies damaged.
int damageEntryEndTags(const std::vector<std::string> &paths, const char *name, uint32_t ino)
{
  int n = 0;
  const size_t nameLen = strlen(name);
  for (const std::string &path : paths)
  {
    std::string image;
    if (!readImage(path, &image))
      return -1;
    const auto *u = reinterpret_cast<const unsigned char *>(image.data());
    std::vector<long long> ends;
    findSector(image, [&](const unsigned char *p, size_t room) {
      if (imageBe32(p) != DirBlockMagic)
        return false;
      const void *hit = memmem(p, room < 4096 ? room : 4096, name, nameLen);
      if (hit == nullptr)
        return false;
      const size_t nameAt = static_cast<size_t>(static_cast<const unsigned char *>(hit) - u);
      // The name follows an inode word (or a junction and type word, whose
      // inode bits are 0, and the inode), the generation and level words.
      const size_t start =
          (imageBe32(u + nameAt - 12) & 0x0FFFFFFF) == 0 && imageBe32(u + nameAt - 8) == ino ? nameAt - 12 : nameAt - 8;
      const size_t align = size_t{1} << p[6];
      const size_t f = nameAt - start + nameLen + 1;
      const size_t len = f <= align ? align : (f + align) / align * align;
      if (u[start + len - 1] == len / align - 1)
        ends.push_back(static_cast<long long>(start + len - 1));
      return false;
    });
    for (long long at : ends)
      if (patchImage(path, at, std::string(1, '\x07')))
        n++;
  }
  return n;
}

// The daemon killed with a directory's insert in its log, then one entry
// of the directory's block damaged on disk (its end tag) before the
// daemon starts again: nothing the log holds explains that entry, so the
// replay cannot rebuild the block.  The mount goes on: the directory
// answers EIO, with a structure error naming fs1, and the rest of the file
// system reads back.
TEST_F(DamagedDiskTest, ADirectoryBlockTheReplayCannotRebuildCostsThatDirectoryOnly)
{
  ASSERT_NO_FATAL_FAILURE(captureSyslog());
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->hostLog();
  const std::string fsync = "python3 -c \"import os, sys; [os.fsync(os.open(p, 0)) for p in sys.argv[1:]]\" ";
  ASSERT_EQ(run("head -c 65536 /dev/urandom > /var/brix/tmp/ref && cp /var/brix/tmp/ref /brix/fs1/f && mkdir "
                "/brix/fs1/dir && echo small > /brix/fs1/dir/" + std::string(kEntryName) + " && " + fsync +
                "/brix/fs1/f /brix/fs1/dir/" + kEntryName + " /brix/fs1/dir /brix/fs1 && sync && echo ok")
              .out,
            "ok\n");
  const uint32_t entryIno =
      static_cast<uint32_t>(atol(run("stat -c %i /brix/fs1/dir/" + std::string(kEntryName)).out.c_str()));
  // The insert of "late" is in the log when the daemon dies.
  ASSERT_EQ(run("touch /brix/fs1/dir/late && " + fsync + "/brix/fs1/dir && echo ok").out, "ok\n");
  kill(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog();
  run("umount -l /brix/fs1");
  std::vector<std::string> paths;
  for (const std::string &d : diskFiles)
    paths.push_back(disk(d));
  ASSERT_GT(damageEntryEndTags(paths, kEntryName, entryIno), 0) << "the directory's block is not on disk";

  const size_t consoleBefore = console().size();
  ASSERT_TRUE(startDaemon()) << console();
  const RunResult m = mount("fs1");
  ASSERT_EQ(m.rc, 0) << m.out << console().substr(consoleBefore);
  EXPECT_TRUE(has(console().substr(consoleBefore), "of fs1 is damaged")) << console().substr(consoleBefore);
  EXPECT_EQ(run("cmp /var/brix/tmp/ref /brix/fs1/f 2>&1 && echo same").out, "same\n");
  const std::string list = run("ls /brix/fs1/dir 2>&1; stat /brix/fs1/dir/" + std::string(kEntryName) + " 2>&1").out;
  EXPECT_TRUE(has(list, "ls: reading directory '/brix/fs1/dir': Input/output error")) << list;
  EXPECT_TRUE(has(list, "stat: cannot statx '/brix/fs1/dir/" + std::string(kEntryName) + "': Input/output error"))
      << list;
  EXPECT_TRUE(eventually([&] {
    const std::string log = node->readVar("syslog.txt");
    return has(log, "Invalid disk data structure.  Error code 111.") && has(log, "Volume fs1");
  })) << node->readVar("syslog.txt");
  EXPECT_EQ(kill(daemon, 0), 0) << "the daemon died\n" << node->readVar("brixd.err");
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
}
