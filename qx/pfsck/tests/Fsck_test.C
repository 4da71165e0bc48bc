// The check object over a file system that the create command made in this
// process, with the tool's end of its connection captured: construction
// and registration, the memory budget's refusal, the questions under -y,
// -n and "noall", output, termination and the dumps.
#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <set>
#include <string>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pfsck/CheckInodesWork.h"
#include "qx/pfsck/DupFrag.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckStats.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/pfsck/ParallelFsck.h"
#include "qx/pfsck/tests/checkFsFixture.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "tests/support/Eventually.h"

namespace {

// Room in the page pool for the check's caches beside the file system's.
const bool poolSized = (diskTestPoolMB = 64, true);

std::set<std::string> listing(const std::string &dir)
{
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return names;
  while (struct dirent *e = readdir(d))
    names.insert(e->d_name);
  closedir(d);
  return names;
}

// What a dump printed through the calling thread's dump file.
template <typename F>
std::string captured(F f)
{
  FILE *file = tmpfile();
  FILE *prev = dprintfSetDumpFile(file);
  f();
  (void)dprintfSetDumpFile(prev);
  std::string text;
  rewind(file);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, file)) > 0)
    text.append(buf, n);
  fclose(file);
  return text;
}

class FsckTest : public CheckFsTest
{
 protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(CheckFsTest::SetUp());
    // The test's pool does not count its pages; the budget reads them.
    savedPages = PagePoolP->totalPages;
    PagePoolP->totalPages = static_cast<int32_t>(diskTestPoolBytes() / 4096);
    char tmpl[] = "/tmp/fsckscratch.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch = tmpl;
    (void)tool.records();  // what the create printed
  }
  void TearDown() override
  {
    delete fsckP;
    fsckP = nullptr;
    rmdir(scratch.c_str());
    PagePoolP->totalPages = savedPages;
    CheckFsTest::TearDown();
  }
  Errno build(unsigned flags, int nThreads = 1, int regionsPerPass = 0)
  {
    Errno err = -1;
    fsckP = new Fsck(tool.fd(), sg, static_cast<int>(flags), scratch.c_str(), 0, 0, nThreads, sg->myAddr, &err,
                     regionsPerPass, -1, 0);
    return err;
  }
  // The answer of a yes/no question from the tool.
  void answerQuestion(int value)
  {
    CmdAnswer a;
    a.kind.set(CMD_YESNO);
    a.error.set(0);
    a.value.set(static_cast<uint32_t>(value));
    ASSERT_EQ(send(tool.tool(), &a, sizeof a, 0), static_cast<ssize_t>(sizeof a));
  }
  Fsck *registered()
  {
    Fsck *p = sg->sgMgrDataP->getFsckReference();
    sg->sgMgrDataP->putFsckReference(p);
    return p;
  }

  std::string scratch;
  Fsck *fsckP = nullptr;
  int32_t savedPages = 0;
};

TEST_F(FsckTest, BuildsRegistersAndLeavesNoScratchName)
{
  const std::set<std::string> before = listing(scratch);
  ASSERT_EQ(build(FsckNoChanges), E_OK) << tool.text();
  EXPECT_EQ(registered(), fsckP);
  EXPECT_EQ(fsckP->fsckReady, 1);
  EXPECT_EQ(fsckP->fsckCreated, 0);
  EXPECT_EQ(fsckP->inode0.count(), 1);
  EXPECT_EQ(fsckP->inode0.find(0), inodeFileP);
  EXPECT_GT(fsckP->regionsPerPass, 0);
  EXPECT_GT(fsckP->memAvailPerPass, 0);
  EXPECT_EQ(fsckP->nInodes, sg->sgDesc.nInodes);
  // The directory check's array exists, under no name.
  EXPECT_GT(fsckP->dotdotArray.pa.getFileSize(), 0);
  EXPECT_EQ(listing(scratch), before);
  EXPECT_TRUE(tool.records().empty());
  // A second check of the same file system is refused while one runs.
  Errno err = -1;
  auto *secondP = new Fsck(tool.fd(), sg, FsckNoChanges, scratch.c_str(), 0, 0, 1, sg->myAddr, &err, 0, -1, 0);
  EXPECT_EQ(err, E_ALREADY_REGISTERED);
  delete secondP;
  EXPECT_EQ(registered(), fsckP);
  delete fsckP;
  fsckP = nullptr;
  EXPECT_EQ(registered(), nullptr);
  EXPECT_EQ(listing(scratch), before);
}

// A checker asking for an entry the array cannot give gets an error and
// the check records uncorrectable errors; it never has a null to follow.
TEST_F(FsckTest, AnEntryThatCannotBeHadIsAnErrorAndUncorrectable)
{
  ASSERT_EQ(build(FsckNoChanges), E_OK) << tool.text();
  Errno err = -1;
  DirCheckEntry *eP = fsckP->getDirCheckEntry(fsckP->nInodes - 1, &err);
  ASSERT_NE(eP, nullptr);
  EXPECT_EQ(err, E_OK);
  eP->setLinks(3);
  EXPECT_TRUE(eP->addCalcLink());
  fsckP->putDirCheckEntry(fsckP->nInodes - 1);
  EXPECT_EQ(fsckP->getFsckStatus(), 0);
  eP = fsckP->getDirCheckEntry(fsckP->nInodes - 1, &err);
  ASSERT_NE(eP, nullptr);
  EXPECT_EQ(eP->links(), 3);
  EXPECT_EQ(eP->calcLinks(), 1);
  fsckP->putDirCheckEntry(fsckP->nInodes - 1);
  for (int64_t n : {static_cast<int64_t>(fsckP->nInodes), int64_t{-1}})
  {
    EXPECT_EQ(fsckP->getDirCheckEntry(n, &err), nullptr) << n;
    EXPECT_EQ(err, E_INVAL) << n;
    fsckP->putDirCheckEntry(n);
  }
  EXPECT_EQ(fsckP->getFsckStatus(), FsckUncorrectable);
}

TEST_F(FsckTest, TooLittleMemoryGives214WithBothFigures)
{
  // More checker threads than half the page pool holds cache sets for.
  EXPECT_EQ(build(FsckNoChanges, 100000), E_NOMEM);
  std::vector<CmdToolPeer::Record> recs = tool.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].set, FsckMsgSet);
  EXPECT_EQ(recs[0].number, 214);
  EXPECT_EQ(recs[0].kind, CMD_STDERR);
  const std::string &t = recs[0].text;
  EXPECT_NE(t.find("pagepool memory of "), std::string::npos) << t;
  EXPECT_NE(t.find(" bytes.  The currently available\nmemory for use by bxfsck is "), std::string::npos) << t;
  // Nothing was built: no array, not ready with the manager.
  EXPECT_EQ(fsckP->dotdotArray.pa.getFileSize(), 0);
  EXPECT_EQ(fsckP->parallelP, nullptr);
  EXPECT_EQ(registered(), nullptr);
  delete fsckP;
  fsckP = nullptr;
  // The registration is gone with the object: the next check builds.
  EXPECT_EQ(build(FsckNoChanges), E_OK);
}

TEST_F(FsckTest, YesAndNoOptionsAnswerWithTheLocaleWordAndNoExchange)
{
  struct Case
  {
    unsigned flags;
    int answer;
    const char *word;
  } cases[] = {{FsckYesToAll, 1, "yes"}, {FsckNoChanges, 0, "no"}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.word);
    ASSERT_EQ(build(c.flags), E_OK);
    // The opposite answer waits at the tool: asking it would take that.
    answerQuestion(1 - c.answer);
    EXPECT_EQ(fsckP->getAnswer(FsckMsgSet, 900, "Fix inode %d? ", 17), c.answer);
    std::vector<CmdToolPeer::Record> recs = tool.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].number, 900);
    EXPECT_EQ(recs[0].text, "Fix inode 17? ");
    EXPECT_EQ(recs[1].text, std::string(c.word) + "\n");
    for (const CmdToolPeer::Record &r : recs)
      EXPECT_EQ(r.kind, CMD_STDERR);
    delete fsckP;
    fsckP = nullptr;
  }
}

TEST_F(FsckTest, NoallAnswersThisAndEveryLaterQuestionNo)
{
  ASSERT_EQ(build(0), E_OK);
  answerQuestion(CMD_ANSWER_YES);
  EXPECT_EQ(fsckP->getAnswer(FsckMsgSet, 901, "Repair? "), 1);
  answerQuestion(CMD_ANSWER_NOALL);
  EXPECT_EQ(fsckP->getAnswer(FsckMsgSet, 901, "Repair? "), 0);
  EXPECT_NE(fsckP->fsckFlags & FsckNoChanges, 0u);
  (void)tool.records();
  // A yes waits at the tool: a question sent to it would take that (and
  // be seen below as a yes/no record).
  answerQuestion(CMD_ANSWER_YES);
  EXPECT_EQ(fsckP->getAnswer(FsckMsgSet, 902, "Delete? "), 0);
  std::vector<CmdToolPeer::Record> recs = tool.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kind, CMD_STDERR);
  EXPECT_EQ(recs[1].text, "no\n");
}

TEST_F(FsckTest, AfterTheToolLeavesEveryQuestionIsNoAndTheCheckEndedEarly)
{
  ASSERT_EQ(build(FsckYesToAll), E_OK);
  EXPECT_EQ(fsckP->checkTerminated(), E_OK);
  EXPECT_EQ(fsckP->getFsckStatus(), 0);
  ASSERT_EQ(shutdown(tool.tool(), SHUT_WR), 0);
  EXPECT_EQ(fsckP->checkTerminated(), 50);
  EXPECT_EQ(fsckP->getAnswer(FsckMsgSet, 903, "Fix? "), 0);
  EXPECT_EQ(fsckP->getFsckStatus(), FsckEndedEarly);
  // The watcher notices it too.
  EXPECT_TRUE(eventually([&] { return __atomic_load_n(&fsckP->clientTerm, __ATOMIC_ACQUIRE) == 1; }));
}

TEST_F(FsckTest, OutputReachesTheToolWholeFromEveryThread)
{
  ASSERT_EQ(build(FsckNoChanges), E_OK);
  EXPECT_EQ(fsckP->rprintf(RemoteStdout, 0, 0, "checked %d of %d\n", 3, 4), E_OK);
  EXPECT_EQ(fsckP->rprintf(RemoteStderr, FsckMsgSet, 197, "Node %s starting inode scan %d to %d\n", "n1", 0, 99),
            E_OK);
  std::vector<CmdToolPeer::Record> recs = tool.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kind, CMD_STDOUT);
  EXPECT_EQ(recs[0].text, "checked 3 of 4\n");
  EXPECT_EQ(recs[1].kind, CMD_STDERR);
  EXPECT_EQ(recs[1].number, 197);
  EXPECT_EQ(recs[1].text, "Node n1 starting inode scan 0 to 99\n");
  // A connection that is gone: 120.
  ASSERT_EQ(shutdown(tool.tool(), SHUT_RD), 0);
  ASSERT_EQ(shutdown(tool.fd(), SHUT_WR), 0);
  EXPECT_EQ(fsckP->rprintf(RemoteStdout, 0, 0, "lost\n"), E_BADMSG);
}

TEST_F(FsckTest, StatusBitsChangeTogether)
{
  ASSERT_EQ(build(FsckNoChanges), E_OK);
  fsckP->setFsckStatus(FsckRepaired);
  fsckP->setFsckStatus(FsckDamageLeft);
  fsckP->setFsckStatus(0);
  EXPECT_EQ(fsckP->getFsckStatus(), FsckRepaired | FsckDamageLeft);
  fsckP->maskFsckStatus(FsckRepaired);
  EXPECT_EQ(fsckP->getFsckStatus(), FsckDamageLeft);
  fsckP->setFsckStatus(FsckUncorrectable);
  fsckP->stats.add(FsckStats::InodesAllocated, 5);
  fsckP->reinit();
  EXPECT_EQ(fsckP->getFsckStatus(), 0);
  EXPECT_EQ(fsckP->stats.get(FsckStats::InodesAllocated), 0);
}

TEST_F(FsckTest, DumpsThroughTheDumpCommandsSection)
{
  ASSERT_EQ(build(FsckNoChanges), E_OK);
  DirCheckEntry *eP = fsckP->dotdotArray.getEntry(3);
  ASSERT_NE(eP, nullptr);
  eP->flags = DirCheckEntry::InUse | DirCheckEntry::Dir | DirCheckEntry::DotDotOk | (5u << DirCheckEntry::GenShift);
  eP->word0 = 2;
  fsckP->dotdotArray.putEntry(3);
  sg->sgDesc.userFilesExposed = 2;
  sg->sgDesc.metaFilesExposed = 7;

  StripeGroup *saved = StripeGroupCfg::stripeGroupP[0];
  StripeGroupCfg::stripeGroupP[0] = sg;
  Fsck::classInit();
  ASSERT_NE(fsckDumpP, nullptr);
  const std::string text = captured([] { fsckDumpP(0); });
  StripeGroupCfg::stripeGroupP[0] = saved;
  char want[64];
  snprintf(want, sizeof want, "Stripe group fs1 (sgP 0x%lX):\n", reinterpret_cast<unsigned long>(sg));
  EXPECT_NE(text.find(want), std::string::npos) << text;
  for (const std::string &line :
       {std::string("  fsckFlags                    0x1\n"),
        "  Inodes                       " + std::to_string(sg->sgDesc.nInodes) + "\n",
        std::string("  nInode0Files                 1\n"), std::string("  User files exposed           all\n"),
        std::string("  Meta files exposed           ??\n"),
        std::string("  ParallelFsck:\n"),
        "    msgDataLength......" + std::to_string(ParallelFsck::msgLengthFor(sg)) + "\n",
        std::string("    storage pool.......NULL\n"), std::string("    waitIndex..........-1\n"),
        std::string("\n  DirCheckArray: for root file system\n"),
        std::string("           3   1   1    0        1         2                          5\n"),
        std::string("    allocMsgDestP is NULL\n"), std::string("    allocMsgStop is 0\n")})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;

  // An online check's reporting installed here: the table, the queue and
  // the stop flag as they are.
  const fspart part{2, 9, 0, 0};
  sg->sgMgrDataP->clientMutex.acquire();
  ASSERT_EQ(AllocMsgQueues::installDest(sg, 1, &part), E_OK);
  ASSERT_EQ(AllocMsgQueues::createAllocMsgQueues(sg), E_OK);
  sg->sgMgrDataP->allocMsgsNodeFailed = 1;
  sg->sgMgrDataP->clientMutex.release();
  StripeGroupCfg::stripeGroupP[0] = sg;
  const std::string online = captured([] { fsckDumpP(0); });
  StripeGroupCfg::stripeGroupP[0] = saved;
  sg->sgMgrDataP->clientMutex.acquire();
  AllocMsgQueues::DoneAllocationMessages(sg);
  sg->sgMgrDataP->clientMutex.release();
  for (const std::string &line :
       {std::string("  AllocMsgDest 1 parts\n"), std::string("    poolId 0 region 2 to 9 host "),
        std::string("  AllocMsgQueue for sg "), std::string("    queue[0] toNode "),
        std::string(" nMsgs 0\n"), std::string("    allocMsgStop is 1\n")})
    EXPECT_NE(online.find(line), std::string::npos) << line << "\n---\n" << online;
  EXPECT_EQ(online.find("allocMsgDestP is NULL"), std::string::npos) << online;
}

// Online the inodes are locked a window at a time: as many steps as there
// are threads, or fewer when the scan has fewer steps; offline nothing is.
// Nothing is locked before the scan starts.
TEST_F(FsckTest, AnOnlineScanLocksAWindowOfAtMostOneStepPerThread)
{
  ASSERT_EQ(build(FsckNoChanges), E_OK) << tool.text();
  const struct
  {
    bool online;
    int nThreads, first, last, want;
  } cases[] = {
      {true, 4, 0, 10 * 512 - 1, 4},  // ten steps, four threads
      {true, 8, 0, 2 * 512 - 1, 2},   // two steps, eight threads
      {true, 3, 100, 600, 2},         // a partial first and last block
      {true, 2, 0, 0, 1},
      {false, 4, 0, 10 * 512 - 1, -1},
  };
  const unsigned flags = fsckP->fsckFlags;
  for (const auto &c : cases)
  {
    fsckP->fsckFlags = c.online ? (flags | FsckOnline) : (flags & ~FsckOnline);
    CheckInodesWork w(sg, tool.fd());
    w.init(fsckP, c.nThreads, c.first, c.last, -1, PhaseNone, 512);
    EXPECT_EQ(w.getInterval(), c.want) << c.nThreads << " threads, inodes " << c.first << "-" << c.last;
    EXPECT_EQ(w.getFirstInodeLocked(), -1);
  }
  fsckP->fsckFlags = flags;
}

// The message room is 1 MiB, or more where the first part of a step's
// results could need it: a full fragment list, as the list of the file
// system's block size holds it, a full problem list and both statistics
// always fit, as they must, since only the first part carries them.
TEST(ParallelFsckSize, MessageRoomHoldsTheFullestFirstPart)
{
  struct Case
  {
    int blockSize, want;
  } cases[] = {{256 << 10, 1048672},
               {512 << 10, 1048672},
               {1 << 20, (1 << 20) + 5956 * 40 + 16 + 112 + 96},
               {4 << 20, (4 << 20) + 5956 * 40 + 16 + 112 + 96}};
  for (const Case &c : cases)
  {
    Errno err = E_OK;
    StripeGroup sg("fsx", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    sg.sgDesc.fullBlockSize = c.blockSize;
    const int room = ParallelFsck::msgLengthFor(&sg);
    EXPECT_EQ(room, c.want) << c.blockSize;
    DupFragList frags(&sg, &err);
    ASSERT_EQ(err, E_OK);
    InodeProblemList problems(Fsck::ProblemCapacity, &err);
    ASSERT_EQ(err, E_OK);
    const int64_t fullest = static_cast<int64_t>(frags.getCapacity()) * static_cast<int64_t>(sizeof(DupFrag)) +
                            static_cast<int64_t>(problems.getCapacity()) * InodeProblem::ExchangeLen +
                            RepStats::ExchangeLen + FsckStats::ExchangeLen;
    EXPECT_GE(room - ParallelFsck::MsgHeaderLen, fullest) << c.blockSize;
  }
}

}  // namespace
