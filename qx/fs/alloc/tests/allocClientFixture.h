// A mounted file system for the allocation service's tests: node
// messaging started with this node and A to D (node messaging's test
// cluster), the allocation service registered, a stripe group in the
// stripe group table with maps open for pools 0, 1 and 5, and calls of
// service 8 made through local delivery (from this node) or as requests
// of another node that the network double answers.
#ifndef QX_FS_ALLOC_TESTS_ALLOCCLIENTFIXTURE_H
#define QX_FS_ALLOC_TESTS_ALLOCCLIENTFIXTURE_H

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/fs/alloc/AllocClientHandler.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/fs/alloc/tests/scriptedAllocMgr.h"
#include "qx/fs/alloc/tests/allocSetFlushRecord.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"

// The bytes of a record as it goes on the wire (len of them, from its start).
template <typename T>
std::string bytesOf(const T &v, size_t len = sizeof(T))
{
  return std::string(reinterpret_cast<const char *>(&v), len);
}

// A call's payload: the file system id, then sub-requests.
class AllocCall
{
 public:
  explicit AllocCall(const DiskUID &uid) { bytes.assign(reinterpret_cast<const char *>(&uid), sizeof uid); }
  // One sub-request; msgLength -1: header and body.
  template <class T>
  AllocCall &add(int type, const T &body, int msgLength = -1)
  {
    return addRaw(type, std::string(reinterpret_cast<const char *>(&body), sizeof body), msgLength);
  }
  AllocCall &addRaw(int type, const std::string &body, int msgLength = -1)
  {
    allocMsgHeader h = {type, msgLength < 0 ? static_cast<int32_t>(16 + body.size()) : msgLength, 77};
    bytes.append(reinterpret_cast<const char *>(&h), sizeof h);
    bytes += body;
    return *this;
  }
  std::string bytes;
};

// What came back: the node-messaging status, the handler's error and the
// reply data.
struct AllocAnswer
{
  int status = -1;
  Errno err = -1;
  std::string data;

  // The reply records: type, length, time, result.
  struct Record
  {
    int type, length;
    AMTime time;
    Errno err;
    size_t offset;
  };
  std::vector<Record> records() const;
};

class AllocClientTest : public QxcTest
{
 protected:
  void SetUp() override;
  void TearDown() override;

  // Service 8, message type `type`, from `from` (this node: local
  // delivery).
  AllocAnswer call(NodeAddr from, int type, const std::string &payload);
  AllocAnswer call(int type, const AllocCall &c) { return call(self, type, c.bytes); }
  AllocCall payload() const { return AllocCall(sg->sgUid); }
  // What the manager on `node` answers: the reply data of a message (its
  // header and body, the file system id taken off), or a handler error
  // when *errP is set non-zero.
  using Script = std::function<std::string(const allocMsgHeader &h, const std::string &msg, Errno *errP)>;
  void manager(NodeAddr node, Script s);
  // The messages `node` got, the file system id taken off.
  std::vector<std::string> messagesTo(NodeAddr node);
  // Waits until every helper thread gave its use of the stripe group back.
  bool helpersDone();
  // n regions owned here on the owned list of a pool's map, with current
  // figures, outside the region cache (for the walks that lock none).
  void ownRegions(int pool, int n);

  StripeGroup *sg = nullptr;
  SGAllocSet *set = nullptr;
  FileSystem fileSystem;
  std::vector<SGDiskData> disks;
  SGPoolData pools[8] = {};
  // The file system manager as the stripe group's manager data tells it.
  static NodeAddr fsMgr;
  AllocSetFlushRecord &rec = allocSetFlushRecord;
  ScriptedAllocMgrRecord &req = scriptedAllocMgrRecord;
  std::vector<std::unique_ptr<AllocRegion>> ownedHere;
};

#endif
