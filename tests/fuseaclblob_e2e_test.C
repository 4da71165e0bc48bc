// A file's attribute blob (GET_ALL_ATTRS and PUT_ALL_ATTRS of the
// file-control entry, driven by kxclient on one node with fs1 mounted):
// ACLs and extended attributes carried to another file, what a blob does
// not carry removed, bad blobs refused and a blob of the other byte order
// taken; on a file system of NFSv4 semantics an NFSv4 ACL put through a
// blob, read back, deciding access through the mount, dropped by chmod.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

const std::string kUser1000 = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
const std::string kUser1001 = "setpriv --reuid=1001 --regid=1001 --clear-groups ";
const uint32_t kMagic = 0x38B240D3;

uint32_t ld32(const std::string &b, size_t off)
{
  uint32_t v = 0;
  memcpy(&v, b.data() + off, sizeof v);
  return v;
}
void st32(std::string *b, size_t off, uint32_t v)
{
  memcpy(&(*b)[off], &v, sizeof v);
}

// A blob's sections: type and body.
struct Section
{
  uint32_t type;
  std::string body;
};
std::vector<Section> sectionsOf(const std::string &blob)
{
  std::vector<Section> out;
  for (size_t at = 16; at + 8 <= blob.size();)
  {
    const uint32_t type = ld32(blob, at), size = ld32(blob, at + 4);
    if (size < 8 || at + size > blob.size())
      break;
    out.push_back({type, blob.substr(at + 8, size - 8)});
    at += size;
  }
  return out;
}
// A blob of these sections, in this node's byte order.
std::string blobOf(const std::vector<Section> &secs)
{
  std::string b(16, '\0');
  for (const Section &s : secs)
  {
    std::string h(8, '\0');
    st32(&h, 0, s.type);
    st32(&h, 4, static_cast<uint32_t>(s.body.size() + 8));
    b += h + s.body;
  }
  st32(&b, 0, kMagic);
  const uint16_t version = 1, hdr = 16;
  memcpy(&b[4], &version, 2);
  memcpy(&b[6], &hdr, 2);
  st32(&b, 8, static_cast<uint32_t>(b.size()));
  st32(&b, 12, 66);
  return b;
}

// An NFSv4 ACL in transfer form: entries of type, flags, internal flags,
// mask and who.
std::string nfs4Xfer(const std::vector<std::vector<uint32_t>> &aces)
{
  std::string x(7, '\0');
  for (const auto &a : aces)
    for (uint32_t w : a)
    {
      std::string word(4, '\0');
      st32(&word, 0, w);
      x += word;
    }
  st32(&x, 0, static_cast<uint32_t>(x.size()));
  const uint16_t version = 4;
  memcpy(&x[4], &version, 2);
  x[6] = static_cast<char>(251);
  return x;
}

void swap32At(std::string *b, size_t off)
{
  st32(b, off, __builtin_bswap32(ld32(*b, off)));
}

class FuseAclBlobTest : public FuseMountedTest
{
 protected:
  FuseAclBlobTest() : FuseMountedTest("fuseaclblob") {}
  std::string kx(const std::string &args) { return run(TestNode::bin("kxclient") + " fattr " + args + " 2>&1").out; }
  // The blob of path ("" when it has none); the kxclient line in *lineP.
  std::string getBlob(const std::string &path, std::string *lineP = nullptr, int bufLen = 65536)
  {
    (void)run("rm -f /var/brix/out.blob");
    const std::string line = kx(path + " r 27 blobget " + std::to_string(bufLen) + " /var/brix/out.blob");
    if (lineP != nullptr)
      *lineP = line;
    return node->readVar("out.blob");
  }
  // PUT_ALL_ATTRS of blob onto path: kxclient's line.
  std::string putBlob(const std::string &path, const std::string &blob)
  {
    if (blob.empty())
      return kx(path + " rw 28 blobput -");
    EXPECT_TRUE(node->writeVar("in.blob", blob));
    return kx(path + " rw 28 blobput /var/brix/in.blob");
  }
  // By inode (a directory has no open of its own to ask through): the
  // number and generation of /brix/fs1/NAME from the root directory's
  // listing by inode ("[NAME INO TYPE GEN]"), asked through a file of
  // the mount.
  std::string inoGen(const std::string &name)
  {
    std::string ino = run("stat -c %i /brix/fs1/" + name).out;
    ino.pop_back();
    const std::string listing = kx(kAnyFile + " r 33 ifile 3 1 0 65536");
    const std::string head = "[" + name + " " + ino + " ";
    const size_t at = listing.find(head);
    if (at == std::string::npos)
      return "no-entry";
    const size_t typeEnd = listing.find(' ', at + head.size());
    return ino + " " + std::to_string(atoll(listing.c_str() + typeEnd + 1));
  }
  std::string getBlobByInode(const std::string &name, std::string *lineP)
  {
    (void)run("rm -f /var/brix/out.blob");
    *lineP = kx(kAnyFile + " r 40 iblobget " + inoGen(name) + " 65536 /var/brix/out.blob");
    return node->readVar("out.blob");
  }
  std::string putBlobByInode(const std::string &name, const std::string &blob)
  {
    EXPECT_TRUE(node->writeVar("in.blob", blob));
    return kx(kAnyFile + " r 41 iblobput " + inoGen(name) + " " + (blob.empty() ? "-" : "/var/brix/in.blob"));
  }
  const std::string kAnyFile = "/brix/fs1/any";
  std::string aclOf(const std::string &path) { return run("getfacl -c -n --absolute-names " + path + " 2>&1").out; }
  std::string attrsOf(const std::string &path)
  {
    return run("getfattr -d --absolute-names " + path + " 2>&1 | grep -v '^#'").out;
  }
};

const std::string kOk = "result=0 errno=0\n";

// A file's ACL and attributes carried to another file, which loses its
// own; a bare file has no blob; a short buffer is told the length; no
// blob removes everything.
TEST_F(FuseAclBlobTest, ABlobCarriesAclsAndAttributesToAnotherFile)
{
  ASSERT_EQ(run("cd /brix/fs1 && echo secret > a && echo other > b && touch c && chmod 600 a b && "
                "setfacl -m u:1000:r a && setfattr -n user.color -v blue a && setfacl -m u:1001:rw b && "
                "setfattr -n user.shape -v round b && echo ok 2>&1")
                .out,
            "ok\n")
      << node->hostLog();
  std::string line;
  const std::string blob = getBlob("/brix/fs1/a", &line);
  ASSERT_TRUE(has(line, "result=0 errno=0 len=" + std::to_string(blob.size()) + "\n")) << line << node->hostLog();
  ASSERT_EQ(ld32(blob, 0), kMagic);
  const std::vector<Section> secs = sectionsOf(blob);
  ASSERT_EQ(secs.size(), 2u) << "the access ACL and the attributes";
  EXPECT_EQ(secs[0].type, 1u);
  EXPECT_EQ(secs[1].type, 3u);
  EXPECT_EQ(ld32(secs[1].body, 4), 1u) << "one attribute";

  // uid 1000 refused first: the kernel holds b's ACL, which the put must
  // make it drop.
  EXPECT_TRUE(has(run(kUser1000 + "cat /brix/fs1/b 2>&1").out, "Permission denied"));
  EXPECT_EQ(putBlob("/brix/fs1/b", blob), kOk) << node->hostLog();
  EXPECT_EQ(aclOf("/brix/fs1/b"), aclOf("/brix/fs1/a"));
  EXPECT_EQ(attrsOf("/brix/fs1/b"), "user.color=\"blue\"\n\n");
  EXPECT_EQ(run(kUser1000 + "cat /brix/fs1/b 2>&1").out, "other\n");
  EXPECT_TRUE(has(run(kUser1001 + "cat /brix/fs1/b 2>&1").out, "Permission denied"));

  // Nothing to save: length 0.
  getBlob("/brix/fs1/c", &line);
  EXPECT_EQ(line, "result=0 errno=0 len=0\n");
  // A buffer too small: 28 and the whole length.
  getBlob("/brix/fs1/a", &line, 40);
  EXPECT_EQ(line, "result=-1 errno=28 len=" + std::to_string(blob.size()) + "\n");

  // No blob: the ACLs and the attributes go.
  EXPECT_EQ(putBlob("/brix/fs1/b", ""), kOk);
  EXPECT_EQ(aclOf("/brix/fs1/b"), "user::rw-\ngroup::r--\nother::---\n\n");
  EXPECT_EQ(attrsOf("/brix/fs1/b"), "");
  // Kept across a remount.
  ASSERT_EQ(run("umount /brix/fs1 && echo ok").out, "ok\n");
  ASSERT_EQ(mount("fs1").rc, 0);
  EXPECT_EQ(aclOf("/brix/fs1/b"), "user::rw-\ngroup::r--\nother::---\n\n");
  EXPECT_EQ(run(kUser1000 + "cat /brix/fs1/a 2>&1").out, "secret\n");
}

// Twenty attributes, more than one request to the daemon carries, go to
// another file whole, replacing its own, and a blob of none takes them all
// away again.
TEST_F(FuseAclBlobTest, ABlobOfManyAttributesIsPutWhole)
{
  std::string sets;
  for (int i = 0; i < 20; i++)
    sets += "setfattr -n user.a" + std::to_string(i) + " -v v" + std::to_string(i) + " /brix/fs1/a && ";
  ASSERT_EQ(run("touch /brix/fs1/a /brix/fs1/b && setfattr -n user.own -v 1 /brix/fs1/b && " + sets + "echo ok").out,
            "ok\n");
  const std::string blob = getBlob("/brix/fs1/a");
  const std::vector<Section> secs = sectionsOf(blob);
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_EQ(ld32(secs[0].body, 4), 20u);
  EXPECT_EQ(putBlob("/brix/fs1/b", blob), kOk) << node->hostLog();
  const std::string want = attrsOf("/brix/fs1/a");
  EXPECT_TRUE(has(want, "user.a19=\"v19\"\n")) << want;
  EXPECT_EQ(attrsOf("/brix/fs1/b"), want);
  // Kept by the disk.
  ASSERT_EQ(run("umount /brix/fs1 && echo ok").out, "ok\n");
  ASSERT_EQ(mount("fs1").rc, 0);
  EXPECT_EQ(attrsOf("/brix/fs1/b"), want);
  EXPECT_EQ(putBlob("/brix/fs1/b", ""), kOk);
  EXPECT_EQ(attrsOf("/brix/fs1/b"), "");
  EXPECT_EQ(attrsOf("/brix/fs1/a"), want);
}

// A directory's access and default ACLs carried by inode to another
// directory, whose new files inherit the default one; no blob removes
// both.
TEST_F(FuseAclBlobTest, ADirectorysBlobGoesByInode)
{
  ASSERT_EQ(run("cd /brix/fs1 && touch any && mkdir d1 d2 && setfacl -m u:1002:rx d1 && "
                "setfacl -d -m u:1000:rw d1 && setfattr -n user.color -v blue d1 && echo ok")
                .out,
            "ok\n");
  std::string line;
  const std::string blob = getBlobByInode("d1", &line);
  ASSERT_EQ(line, "result=0 errno=0 len=" + std::to_string(blob.size()) + "\n") << node->hostLog();
  const std::vector<Section> secs = sectionsOf(blob);
  ASSERT_EQ(secs.size(), 3u);
  EXPECT_EQ(secs[1].type, 2u);
  EXPECT_EQ(putBlobByInode("d2", blob), kOk) << node->hostLog();
  EXPECT_EQ(aclOf("/brix/fs1/d2"), aclOf("/brix/fs1/d1"));
  EXPECT_EQ(attrsOf("/brix/fs1/d2"), "user.color=\"blue\"\n\n");
  ASSERT_EQ(run("touch /brix/fs1/d2/n && echo ok").out, "ok\n");
  EXPECT_TRUE(has(aclOf("/brix/fs1/d2/n"), "user:1000:rw-\n")) << aclOf("/brix/fs1/d2/n");
  EXPECT_EQ(run("setpriv --reuid=1002 --regid=1002 --clear-groups ls /brix/fs1/d2 2>&1").out, "n\n");
  EXPECT_EQ(putBlobByInode("d2", ""), kOk);
  EXPECT_EQ(aclOf("/brix/fs1/d2"), "user::rwx\ngroup::r-x\nother::r-x\n\n");
  EXPECT_EQ(attrsOf("/brix/fs1/d2"), "");
  // By inode as by descriptor, uid 1000 is not let in.
  EXPECT_TRUE(has(run(kUser1000 + TestNode::bin("kxclient") + " fattr " + kAnyFile + " r 40 iblobget " +
                      inoGen("d1") + " 65536 /tmp/x 2>&1")
                      .out,
                  "errno=1")) << "superuser only";
}

// A blob of the attributes alone removes the ACLs; blobs that are not
// whole or repeat a section are refused and change nothing; a blob
// written on a node of the other byte order is taken.
TEST_F(FuseAclBlobTest, BadBlobsAreRefusedAndOtherByteOrderTaken)
{
  ASSERT_EQ(run("cd /brix/fs1 && echo secret > a && chmod 600 a && setfacl -m u:1000:r a && "
                "setfattr -n user.color -v blue a && touch t && echo ok")
                .out,
            "ok\n");
  const std::string blob = getBlob("/brix/fs1/a");
  const std::vector<Section> secs = sectionsOf(blob);
  ASSERT_EQ(secs.size(), 2u);
  const std::string before = aclOf("/brix/fs1/a");
  std::string tail3 = blob + "xyz";
  st32(&tail3, 8, static_cast<uint32_t>(tail3.size()));
  std::string overrun = blob;
  st32(&overrun, 16 + 4, static_cast<uint32_t>(blob.size()));
  std::string badMagic = blob;
  st32(&badMagic, 0, kMagic + 1);
  std::string shortHeader = blob;
  shortHeader[6] = 8;
  const struct
  {
    const char *what;
    std::string blob;
  } bad[] = {
    {"two access ACL sections", blobOf({secs[0], secs[0], secs[1]})},
    {"bytes left over", tail3},
    {"a section past the end", overrun},
    {"a bad magic", badMagic},
    {"a header shorter than 16", shortHeader},
  };
  for (const auto &c : bad)
  {
    EXPECT_EQ(putBlob("/brix/fs1/a", c.blob), "result=-1 errno=22\n") << c.what;
    EXPECT_EQ(aclOf("/brix/fs1/a"), before) << c.what;
    EXPECT_EQ(attrsOf("/brix/fs1/a"), "user.color=\"blue\"\n\n") << c.what;
  }

  // The attributes alone: the ACL goes, the attribute stays.
  EXPECT_EQ(putBlob("/brix/fs1/a", blobOf({secs[1]})), kOk);
  EXPECT_EQ(aclOf("/brix/fs1/a"), "user::rw-\ngroup::r--\nother::---\n\n");
  EXPECT_EQ(attrsOf("/brix/fs1/a"), "user.color=\"blue\"\n\n");

  // The same written in the other byte order: every header swapped.
  std::string swapped = blobOf({secs[1]});
  for (size_t off : {0, 8, 12, 16, 20, 24, 28})
    swap32At(&swapped, off);
  std::swap(swapped[4], swapped[5]);
  std::swap(swapped[6], swapped[7]);
  EXPECT_EQ(putBlob("/brix/fs1/t", swapped), kOk) << node->hostLog();
  EXPECT_EQ(attrsOf("/brix/fs1/t"), "user.color=\"blue\"\n\n");
}

// An NFSv4 ACL on a file system of NFSv4 semantics: put through a blob,
// the mode it implies set, read back as it was put, deciding access
// through the mount (a deny of uid 1001 the mode bits do not show, grants
// to named users and groups the mode bits refuse), shown through the
// mount as the POSIX ACL the kernel checks with, kept
// by the owner's chgrp, dropped by a chmod that changes rwx; a blob of
// the other byte order is taken; a classic ACL is refused.
class FuseAclBlobNFSv4Test : public FuseAclBlobTest
{
 protected:
  FuseAclBlobNFSv4Test() { createOptions = " -k nfs4"; }
};

TEST_F(FuseAclBlobNFSv4Test, AnNFSv4AclPutThroughABlobDecidesAccess)
{
  ASSERT_EQ(run("cd /brix/fs1 && echo secret > f && echo secret > g && chown 1000:1000 f g && chmod 600 f g && "
                "echo ok")
                .out,
            "ok\n");
  const uint32_t special = 0x80000000;
  const std::string acl = nfs4Xfer({
    {1, 0, 0, 0x1, 1001},               // deny uid 1001 reading
    {0, 0, special, 0x1 | 0x6, 1},      // allow the owner to read and write
    {0, 0, special, 0x1, 3},            // allow everyone to read
  });
  const std::string blob = blobOf({{1, acl}});
  EXPECT_EQ(putBlob("/brix/fs1/f", blob), kOk) << node->hostLog();
  // The mode it implies is 0604; without group bits of its own it shows
  // those of the POSIX ACL the kernel checks with (the owning group is
  // granted reading by the entry for everyone).
  EXPECT_EQ(run("stat -c %a /brix/fs1/f").out, "644\n");
  EXPECT_EQ(run(kUser1000 + "cat /brix/fs1/f 2>&1").out, "secret\n");
  EXPECT_TRUE(has(run(kUser1001 + "cat /brix/fs1/f 2>&1").out, "Permission denied"));
  EXPECT_EQ(run("setpriv --reuid=1002 --regid=1002 --clear-groups cat /brix/fs1/f 2>&1").out, "secret\n");
  // Read back in the form it was put, and shown classic through the mount.
  std::string line;
  const std::string back = getBlob("/brix/fs1/f", &line);
  ASSERT_TRUE(has(line, "result=0")) << line;
  ASSERT_EQ(sectionsOf(back).size(), 1u);
  EXPECT_TRUE(sectionsOf(back)[0].body == acl);
  // The mount shows it as the POSIX ACL the kernel checks with: what it
  // may grant each class (the owning group is granted reading by the
  // entry for everyone).
  EXPECT_EQ(aclOf("/brix/fs1/f"), "user::rw-\nuser:1001:---\ngroup::r--\nmask::r--\nother::r--\n\n");
  EXPECT_EQ(run("ls -l /brix/fs1/f | cut -c1-11").out, "-rw-r--r--+\n");
  // A classic ACL is not stored on this file system.
  EXPECT_TRUE(has(run("setfacl -m u:1003:r /brix/fs1/g 2>&1").out, "Invalid argument"));
  // The owner gives the file to a group of its own: the ACL stays.
  ASSERT_EQ(run("setpriv --reuid=1000 --regid=1000 --groups=2000 chgrp 2000 /brix/fs1/f 2>&1 && echo ok").out, "ok\n");
  EXPECT_EQ(run("stat -c %g /brix/fs1/f").out, "2000\n");
  EXPECT_TRUE(has(run(kUser1001 + "cat /brix/fs1/f 2>&1").out, "Permission denied"));

  // The same ACL written on a node of the other byte order, on g.
  std::string swapped = blob;
  for (size_t off : {0, 8, 12, 16, 20})
    swap32At(&swapped, off);
  std::swap(swapped[4], swapped[5]);
  std::swap(swapped[6], swapped[7]);
  std::string body = swapped.substr(24);
  swap32At(&body, 0);
  std::swap(body[4], body[5]);
  for (size_t off = 7; off < body.size(); off += 4)
    swap32At(&body, off);
  swapped = swapped.substr(0, 24) + body;
  EXPECT_EQ(putBlob("/brix/fs1/g", swapped), kOk);
  EXPECT_TRUE(has(run(kUser1001 + "cat /brix/fs1/g 2>&1").out, "Permission denied"));
  EXPECT_TRUE(getBlob("/brix/fs1/g") == back);

  // A directory's NFSv4 ACL, put by inode, inherited by its new files.
  ASSERT_EQ(run("cd /brix/fs1 && touch any && mkdir D && echo ok").out, "ok\n");
  const std::string dirAcl = nfs4Xfer({
    {1, 0x3, 0, 0x1, 1001},                        // deny uid 1001 reading, inherited
    {0, 0x3, special, 0x1 | 0x6 | 0x20, 1},        // the owner reads, writes, searches
    {0, 0x3, special, 0x1 | 0x20, 3},              // everyone reads and searches
  });
  EXPECT_EQ(putBlobByInode("D", blobOf({{1, dirAcl}})), kOk) << node->hostLog();
  // The new file's mode is what the inherited entries grant (0705), its
  // group bits shown as the ACL grants the owning group.
  EXPECT_EQ(run("echo secret > /brix/fs1/D/x && stat -c %a /brix/fs1/D/x").out, "755\n");
  EXPECT_EQ(run("setpriv --reuid=1002 --regid=1002 --clear-groups cat /brix/fs1/D/x 2>&1").out, "secret\n");
  EXPECT_TRUE(has(run(kUser1001 + "cat /brix/fs1/D/x 2>&1").out, "Permission denied"));
  {
    std::string l;
    const std::string dirBack = getBlobByInode("D", &l);
    ASSERT_TRUE(has(l, "result=0")) << l;
    ASSERT_EQ(sectionsOf(dirBack).size(), 1u) << "an NFSv4 ACL has no default ACL of its own";
    EXPECT_TRUE(sectionsOf(dirBack)[0].body == dirAcl);
  }

  // Named users and groups the ACL grants what the mode bits refuse (the
  // owning group searching gives the mode group bits, without which the
  // kernel looks at no ACL): the kernel's own check lets them through,
  // refuses those the ACL denies, and the module decides.  The first to
  // read after a remount is one the ACL does not let read it.
  ASSERT_EQ(run("cd /brix/fs1 && echo secret > n && chmod 600 n && echo ok").out, "ok\n");
  EXPECT_EQ(putBlob("/brix/fs1/n", blobOf({{1, nfs4Xfer({{0, 0, special, 0x1 | 0x6, 1}, {1, 0, 0, 0x1, 1004},
                                                          {0, 0, 0, 0x1 | 0x6, 1003}, {0, 0x40, 0, 0x1, 2000},
                                                          {1, 0, 0, 0x6, 1004}, {0, 0, special, 0x20, 2}})}})),
            kOk);
  EXPECT_EQ(run("stat -c %a /brix/fs1/n").out, "610\n");
  ASSERT_EQ(run("umount /brix/fs1 && echo ok").out, "ok\n");
  ASSERT_EQ(mount("fs1").rc, 0);
  const std::string u1003 = "setpriv --reuid=1003 --regid=1003 --clear-groups ";
  const std::string in2000 = "setpriv --reuid=1005 --regid=1005 --groups=2000 ";
  EXPECT_EQ(run(u1003 + "cat /brix/fs1/n 2>&1").out, "secret\n");
  EXPECT_EQ(run(u1003 + "sh -c \"echo more >> /brix/fs1/n\" 2>&1 && echo ok").out, "ok\n");
  EXPECT_EQ(run(u1003 + "sh -c \"test -r /brix/fs1/n && test -w /brix/fs1/n && echo rw\"").out, "rw\n");
  EXPECT_EQ(run(in2000 + "cat /brix/fs1/n 2>&1").out, "secret\nmore\n");
  EXPECT_TRUE(has(run(in2000 + "sh -c \"echo x >> /brix/fs1/n\" 2>&1").out, "Permission denied"));
  // uid 1004 is denied first, though in group 2000: by the kernel too.
  EXPECT_TRUE(has(run("setpriv --reuid=1004 --regid=1004 --groups=2000 cat /brix/fs1/n 2>&1").out,
                  "Permission denied"));
  EXPECT_EQ(run("setpriv --reuid=1004 --regid=1004 --groups=2000 sh -c \"test -r /brix/fs1/n || echo no\"").out,
            "no\n");
  EXPECT_TRUE(has(run(kUser1001 + "cat /brix/fs1/n 2>&1").out, "Permission denied"));
  EXPECT_EQ(aclOf("/brix/fs1/n"), "user::rw-\nuser:1003:rw-\nuser:1004:---\ngroup::--x\ngroup:2000:r--\n"
                                  "mask::rwx\nother::---\n\n");
  EXPECT_EQ(run("ls -l /brix/fs1/n | cut -c1-11").out, "-rw---x---+\n");

  // A FIFO is opened by the kernel alone, which checks the ACL's view: a
  // named user the ACL denies is refused, others are let in.
  ASSERT_EQ(run("cd /brix/fs1 && mkfifo p && chmod 666 p && echo ok").out, "ok\n");
  EXPECT_EQ(putBlobByInode("p", blobOf({{1, nfs4Xfer({{1, 0, 0, 0x6, 1001}, {0, 0, special, 0x1 | 0x6, 1},
                                                       {0, 0, special, 0x1 | 0x6, 2},
                                                       {0, 0, special, 0x1 | 0x6, 3}})}})),
            kOk);
  EXPECT_EQ(run("stat -c %a /brix/fs1/p").out, "666\n");
  EXPECT_TRUE(has(run(kUser1001 + "sh -c \"exec 3<>/brix/fs1/p\" 2>&1").out, "Permission denied"));
  EXPECT_EQ(run("setpriv --reuid=1002 --regid=1002 --clear-groups sh -c \"exec 3<>/brix/fs1/p\" 2>&1 && echo ok").out,
            "ok\n");

  // With the group's bits set the kernel asks for the ACL.
  ASSERT_EQ(run("echo secret > /brix/fs1/h && echo ok").out, "ok\n");
  EXPECT_EQ(putBlob("/brix/fs1/h", blobOf({{1, nfs4Xfer({{0, 0, special, 0x1 | 0x6, 1}, {0, 0, special, 0x1, 2},
                                                          {0, 0, special, 0x1, 3}})}})),
            kOk);
  EXPECT_EQ(run("stat -c %a /brix/fs1/h").out, "644\n");
  // Kept across a remount; then a chmod that changes an rwx bit drops it.
  // The first to read after the remount, whose permission check has the
  // kernel fetch the ACL, is a user the ACL grants reading but not
  // reading the ACL: what the kernel gets must not depend on its caller.
  ASSERT_EQ(run("umount /brix/fs1 && echo ok").out, "ok\n");
  ASSERT_EQ(mount("fs1").rc, 0);
  EXPECT_EQ(run("setpriv --reuid=1002 --regid=1002 --clear-groups cat /brix/fs1/f 2>&1").out, "secret\n");
  EXPECT_EQ(run("setpriv --reuid=1002 --regid=1002 --clear-groups cat /brix/fs1/h 2>&1").out, "secret\n");
  EXPECT_TRUE(has(run(kUser1001 + "cat /brix/fs1/f 2>&1").out, "Permission denied"));
  // (Shown 0644: a chmod 644 leaves every shown bit as it is.)
  ASSERT_EQ(run("chmod 664 /brix/fs1/f && echo ok").out, "ok\n");
  EXPECT_EQ(run(kUser1001 + "cat /brix/fs1/f 2>&1").out, "secret\n");
  getBlob("/brix/fs1/f", &line);
  EXPECT_EQ(line, "result=0 errno=0 len=0\n");
}

// A mode without group bits: the kernel consults no ACL for it, and would
// refuse by the mode alone the named users and groups an NFSv4 ACL
// grants.  Such a file shows the group bits of the POSIX ACL the kernel
// checks with, which lets it grant them (and the module decide); those
// the ACL names not stay refused.  A chmod that leaves the shown bits as
// they are keeps the ACL; one that changes them drops it.
TEST_F(FuseAclBlobNFSv4Test, NamedUsersAreGrantedWhereTheModeHasNoGroupBits)
{
  ASSERT_EQ(run("cd /brix/fs1 && echo secret > z && chmod 600 z && echo ok").out, "ok\n");
  const uint32_t special = 0x80000000;
  EXPECT_EQ(putBlob("/brix/fs1/z", blobOf({{1, nfs4Xfer({{0, 0, special, 0x1 | 0x6, 1}, {0, 0, 0, 0x1, 1003},
                                                          {0, 0x40, 0, 0x1 | 0x6, 2000}})}})),
            kOk)
      << node->hostLog();
  EXPECT_EQ(run("stat -c %a /brix/fs1/z").out, "660\n");
  EXPECT_EQ(aclOf("/brix/fs1/z"), "user::rw-\nuser:1003:r--\ngroup::---\ngroup:2000:rw-\nmask::rw-\nother::---\n\n");
  const std::string u1003 = "setpriv --reuid=1003 --regid=1003 --clear-groups ";
  const std::string in2000 = "setpriv --reuid=1005 --regid=1005 --groups=2000 ";
  EXPECT_EQ(run(u1003 + "cat /brix/fs1/z 2>&1").out, "secret\n");
  EXPECT_TRUE(has(run(u1003 + "sh -c \"echo x >> /brix/fs1/z\" 2>&1").out, "Permission denied"));
  EXPECT_EQ(run(in2000 + "sh -c \"echo more >> /brix/fs1/z\" 2>&1 && echo ok").out, "ok\n");
  EXPECT_TRUE(has(run("setpriv --reuid=1002 --regid=1002 --clear-groups cat /brix/fs1/z 2>&1").out,
                  "Permission denied"));
  // The shown mode given back keeps the ACL; the shown group bits taken
  // away drop it, the mode stored staying 0600.
  ASSERT_EQ(run("chmod 660 /brix/fs1/z && echo ok").out, "ok\n");
  EXPECT_EQ(run(u1003 + "cat /brix/fs1/z 2>&1").out, "secret\nmore\n");
  std::string line;
  getBlob("/brix/fs1/z", &line);
  EXPECT_TRUE(has(line, "result=0")) << line;
  EXPECT_FALSE(has(line, "len=0")) << line;
  ASSERT_EQ(run("chmod 600 /brix/fs1/z && echo ok").out, "ok\n");
  EXPECT_TRUE(has(run(u1003 + "cat /brix/fs1/z 2>&1").out, "Permission denied"));
  getBlob("/brix/fs1/z", &line);
  EXPECT_EQ(line, "result=0 errno=0 len=0\n");
  EXPECT_EQ(run("stat -c %a /brix/fs1/z; ls -l /brix/fs1/z | cut -c1-11").out, "600\n-rw------- \n");
}

}  // namespace
