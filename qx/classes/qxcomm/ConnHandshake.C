// The connect message and reply (see ConnHandshake.h).
#include "qx/classes/qxcomm/ConnHandshake.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <new>
#include <string.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/pipeOpen.h"

const char *ConnAnswerName(int answer)
{
  static const char *const names[] = {
      "Accepted",         "BadMagic",          "BadReceiverAddr", "VersionIncompatible",
      "CrossedConnections", "NotInNodeList",   "ConnectionBroken", "InfoChanging",
      "NotAuthorized",    "KeyChanged",        "Unused10",        "AuthRequired",
      "AuthNotRequired",  "ClusterNameMismatch", "GroupIdMismatch", "QuorumLoss",
      "RemoteNotEnabled", "SetupFailed",       "NotSent18"};
  if (answer < 0 || answer >= int(sizeof(names) / sizeof(names[0])))
    return "unknown";
  return names[answer];
}

bool connAttachSizeValid(uint32_t size)
{
  return size == 0 || (size >= sizeof(ConnAttachHead) && size <= CONN_MAX_ATTACH_SIZE);
}

namespace
{

// Appends attachments to a buffer, chaining each one's size into the word
// that announces it.
class AttachWriter
{
 public:
  AttachWriter(uint8_t *buf, size_t room, size_t start, size_t firstSizeOffset)
      : buf(buf), room(room), used(start), announceP(buf + firstSizeOffset)
  {
  }
  // Room for an attachment of `size` bytes of `type`, zeroed; null when
  // the buffer is short (then every later call fails too).
  uint8_t *add(uint32_t type, uint32_t size)
  {
    if (failed || size > room - used)
    {
      failed = true;
      return nullptr;
    }
    uint8_t *p = buf + used;
    memset(p, 0, size);
    StoreBe32(p, type);
    StoreBe32(announceP, size);
    announceP = p + offsetof(ConnAttachHead, nextSize);
    used += size;
    return p;
  }
  uint8_t *addText(uint32_t type, uint32_t fixed, uint32_t word, const char *text)
  {
    size_t len = strlen(text);
    if (len + fixed + 1 > CONN_MAX_ATTACH_SIZE)
    {
      failed = true;
      return nullptr;
    }
    uint8_t *p = add(type, uint32_t(fixed + len + 1));
    if (p != nullptr)
    {
      if (fixed > sizeof(ConnAttachHead))
        StoreBe32(p + sizeof(ConnAttachHead), word);
      memcpy(p + fixed, text, len + 1);
    }
    return p;
  }
  void addRange()
  {
    uint8_t *p = add(ConnAttachVersionRange, sizeof(ConnVersionAttach));
    if (p != nullptr)
    {
      StoreBe32(p + offsetof(ConnVersionAttach, highest), MAX_COMPATIBLE_DAEMON_VERSION_NO);
      StoreBe32(p + offsetof(ConnVersionAttach, lowest), COMPATIBLE_DAEMON_VERSION_NO);
    }
  }
  void addAttrs(uint32_t flags, uint64_t clusterId, uint64_t groupId, uint32_t incarnation)
  {
    uint8_t *p = add(ConnAttachAttributes, sizeof(ConnAttrAttach));
    if (p != nullptr)
    {
      StoreBe32(p + offsetof(ConnAttrAttach, flags), flags);
      StoreBe32(p + offsetof(ConnAttrAttach, features), CONN_FEATURE_WORD);
      StoreBe32(p + offsetof(ConnAttrAttach, clusterIdHigh), uint32_t(clusterId >> 32));
      StoreBe32(p + offsetof(ConnAttrAttach, clusterIdLow), uint32_t(clusterId));
      StoreBe32(p + offsetof(ConnAttrAttach, groupIdHigh), uint32_t(groupId >> 32));
      StoreBe32(p + offsetof(ConnAttrAttach, groupIdLow), uint32_t(groupId));
      StoreBe32(p + offsetof(ConnAttrAttach, incarnation), incarnation);
    }
  }
  size_t length() const { return failed ? 0 : used; }

 private:
  uint8_t *buf;
  size_t room;
  size_t used;
  uint8_t *announceP;  // where the size of the next attachment goes
  bool failed = false;
};

} // namespace

size_t connEncodeMsg(const ConnMsgParams &p, uint8_t *buf, size_t room)
{
  if (room < sizeof(ConnMsg))
    return 0;
  ConnMsg m;
  m.magic.set(CONN_MAGIC);
  m.senderAddr = p.sender.value();
  m.receiverAddr = p.receiver.value();
  m.version.set(QXC_DAEMON_VERSION);
  m.lowVersion.set(COMPATIBLE_DAEMON_VERSION_NO);
  memcpy(buf, &m, sizeof(m));
  AttachWriter w(buf, room, sizeof(ConnMsg), offsetof(ConnMsg, firstAttachSize));
  w.addAttrs(p.flags, p.clusterId, p.groupId, p.incarnation);
  if (p.clusterId == 0 && p.clusterName != nullptr)
    w.addText(ConnAttachClusterName, sizeof(ConnAttachHead), 0, p.clusterName);
  w.addRange();
  if (p.auth)
    w.addText(ConnAttachAuth, sizeof(ConnAuthAttach), p.keyGeneration,
              p.authName != nullptr ? p.authName : "");
  if (p.kind != 0)
  {
    uint8_t *kP = w.add(ConnAttachConnKind, sizeof(ConnKindAttach));
    if (kP != nullptr)
      StoreBe32(kP + offsetof(ConnKindAttach, kind), uint32_t(p.kind));
  }
  return w.length();
}

size_t connEncodeReply(const ConnReplyParams &p, uint8_t *buf, size_t room)
{
  if (room < sizeof(ConnReply))
    return 0;
  ConnReply r;
  r.magic.set(CONN_MAGIC);
  r.answer.set(uint32_t(p.answer));
  r.my_version.set(QXC_DAEMON_VERSION);
  memcpy(buf, &r, sizeof(r));
  AttachWriter w(buf, room, sizeof(ConnReply), offsetof(ConnReply, firstAttachSize));
  if (p.attach == ConnReplyFull)
    w.addAttrs(0, p.clusterId, p.groupId, p.incarnation);
  if (p.attach != ConnReplyNone)
    w.addRange();
  if (p.attach == ConnReplyFull && p.auth)
    w.addText(ConnAttachAuth, sizeof(ConnAuthAttach), p.keyGeneration,
              p.cipherList != nullptr ? p.cipherList : "");
  return w.length();
}

[[nodiscard]] Errno connParseMsg(const uint8_t *buf, ConnMsg *outP)
{
  memcpy(outP, buf, sizeof(*outP));
  if (outP->magic.get() != CONN_MAGIC || !connAttachSizeValid(outP->firstAttachSize.get()))
    return E_BADMSG;
  return E_OK;
}

[[nodiscard]] Errno connParseAttachment(uint8_t *buf, uint32_t size, ConnAttachments *aP, uint32_t *nextSizeP)
{
  if (size < sizeof(ConnAttachHead) || size > CONN_MAX_ATTACH_SIZE)
    return E_BADMSG;
  uint32_t next = LoadBe32(buf + offsetof(ConnAttachHead, nextSize));
  if (!connAttachSizeValid(next))
    return E_BADMSG;
  switch (LoadBe32(buf + offsetof(ConnAttachHead, type)))
  {
    case ConnAttachAttributes:
    {
      if (size < sizeof(ConnAttrAttach))
        return E_BADMSG;
      ConnAttrAttach a;
      memcpy(&a, buf, sizeof(a));
      aP->haveAttrs = true;
      aP->flags = a.flags.get();
      aP->features = a.features.get();
      aP->clusterId = uint64_t(a.clusterIdHigh.get()) << 32 | a.clusterIdLow.get();
      aP->groupId = uint64_t(a.groupIdHigh.get()) << 32 | a.groupIdLow.get();
      aP->incarnation = a.incarnation.get();
      break;
    }
    case ConnAttachClusterName:
      if (size < sizeof(ConnAttachHead) + 1)
        return E_BADMSG;
      buf[size - 1] = '\0';
      aP->clusterName = reinterpret_cast<const char *>(buf + sizeof(ConnAttachHead));
      break;
    case ConnAttachVersionRange:
    {
      if (size < sizeof(ConnVersionAttach))
        return E_BADMSG;
      ConnVersionAttach v;
      memcpy(&v, buf, sizeof(v));
      aP->haveRange = true;
      aP->highest = int32_t(v.highest.get());
      aP->lowest = int32_t(v.lowest.get());
      break;
    }
    case ConnAttachAuth:
    {
      if (size < sizeof(ConnAuthAttach) + 1)
        return E_BADMSG;
      buf[size - 1] = '\0';
      aP->haveAuth = true;
      aP->keyGeneration = LoadBe32(buf + sizeof(ConnAttachHead));
      aP->authText = reinterpret_cast<const char *>(buf + sizeof(ConnAuthAttach));
      break;
    }
    case ConnAttachConnKind:
      if (size < sizeof(ConnKindAttach))
        return E_BADMSG;
      aP->kind = int32_t(LoadBe32(buf + sizeof(ConnAttachHead)));
      break;
    default:
      break;  // skipped by its size
  }
  *nextSizeP = next;
  return E_OK;
}

[[nodiscard]] Errno connParseAttachments(uint8_t *buf, size_t len, uint32_t firstSize, ConnAttachments *aP)
{
  if (!connAttachSizeValid(firstSize))
    return E_BADMSG;
  size_t off = 0;
  uint32_t size = firstSize;
  while (size != 0)
  {
    if (size > len - off)
      return E_BADMSG;
    uint32_t next;
    Errno err = connParseAttachment(buf + off, size, aP, &next);
    if (err != E_OK)
      return err;
    off += size;
    size = next;
  }
  return off == len ? E_OK : E_BADMSG;
}

int connCheckVersions(int version, int lowest, int highest, int kind)
{
  if (kind != CONN_KIND_ANY_VERSION && version < COMPATIBLE_DAEMON_VERSION_NO)
    return ConnReply::VersionIncompatible;
  if (version > MAX_COMPATIBLE_DAEMON_VERSION_NO)
    return ConnReply::VersionIncompatible;
  if (highest != 0 && highest < QXC_DAEMON_VERSION)
    return ConnReply::VersionIncompatible;
  if (lowest > QXC_DAEMON_VERSION)
    return ConnReply::VersionIncompatible;
  return ConnReply::Accepted;
}

[[nodiscard]] Errno connAnswerErrno(int answer)
{
  switch (answer)
  {
    case ConnReply::Accepted: return E_OK;
    case ConnReply::BadMagic:
    case ConnReply::VersionIncompatible: return E_CONN_VERSION;
    case ConnReply::BadReceiverAddr: return E_CONN_BAD_ADDR;
    case ConnReply::CrossedConnections: return E_TIMEDOUT;
    case ConnReply::NotInNodeList: return E_CONN_NOT_LISTED;
    case ConnReply::ConnectionBroken: return E_CONN_PEER_BROKEN;
    case ConnReply::InfoChanging: return E_CONN_INFO_CHANGE;
    case ConnReply::NotAuthorized:
    case ConnReply::KeyChanged:
    case ConnReply::AuthRequired:
    case ConnReply::AuthNotRequired:
    case ConnReply::RemoteNotEnabled: return E_CONN_AUTH;
    case ConnReply::ClusterNameMismatch: return E_CONN_CLUSTER_NAME;
    case ConnReply::GroupIdMismatch: return E_CONN_GROUP;
    case ConnReply::QuorumLoss: return E_CONN_QUORUM;
    case ConnReply::SetupFailed:
    case ConnReply::NotSent18: return E_CONN_PEER_NOCONN;
    default: return E_INVAL;
  }
}

bool connAnswerRetries(int answer)
{
  switch (answer)
  {
    case ConnReply::ConnectionBroken:
    case ConnReply::QuorumLoss:
    case ConnReply::SetupFailed:
    case ConnReply::InfoChanging:
      return true;
    default:
      return false;
  }
}

[[nodiscard]] Errno connFinalErrno(Errno err)
{
  switch (err)
  {
    case 694: case 717: case 673: case 720: case 703: case 726:
      return E_CONN_REFUSED_FINAL;
    default:
      return err;
  }
}

const char *connAnswerReason(int answer)
{
  switch (answer)
  {
    case ConnReply::VersionIncompatible: return "daemon versions were not compatible";
    case ConnReply::InfoChanging: return "cluster info is changing";
    case ConnReply::KeyChanged: return "security key has changed";
    case ConnReply::AuthRequired: return "security is required";
    case ConnReply::AuthNotRequired: return "security is not required";
    case ConnReply::ClusterNameMismatch: return "cluster names do not match";
    case ConnReply::RemoteNotEnabled: return "remote connections are not allowed";
    default: return nullptr;
  }
}

[[nodiscard]] Errno connAnswerServerErrno(int answer)
{
  if (answer == ConnReply::CrossedConnections)
    return E_INPROGRESS;
  if (answer == ConnReply::ConnectionBroken)
    return E_NOTREADY;
  return E_BADMSG;
}

NodeChar connDecodeFeatures(uint32_t featureWord, int version)
{
  NodeChar nc = {version, QXC_FEATURES, 0, 1, 0};
  if (featureWord == 0)
  {
    nc.daemonVersion = 0;
    return nc;
  }
  nc.features = int32_t(featureWord & 0xFFFF);
  nc.isLinux = (featureWord & CONN_FEATURE_VORIX) ? 0 : 1;
  bool peerBig = (featureWord & CONN_FEATURE_BIG_ENDIAN) != 0;
  nc.otherByteOrder = peerBig != HostIsBigEndian ? 1 : 0;
  return nc;
}

void mapReleaseToProductVersion(int count, ReleaseToVersionItem *items)
{
  for (int i = 0; i < count; i++)
    snprintf(items[i].name, sizeof(items[i].name), "[%d]", items[i].version);
  // The command line holds only fixed text and numbers.
  size_t room = 128 + size_t(count) * 12;
  char *cmd = new (std::nothrow) char[room];
  if (cmd == nullptr)
    return;
  int len = snprintf(cmd, room, "%s%s", "/opt/brix", "/bin/bxcommon run releaseToProductVersionMult ");
  for (int i = 0; i < count; i++)
    len += snprintf(cmd + len, room - size_t(len), " %d", items[i].version);
  int pid = 0;
  FILE *f = pipeOpen(cmd, "r", &pid);
  delete[] cmd;
  if (f == nullptr)
    return;
  char *line = nullptr;
  size_t lineRoom = 0;
  for (int i = 0; i < count && getline(&line, &lineRoom, f) > 0; i++)
  {
    size_t n = strcspn(line, "\n");
    if (n > sizeof(items[i].name) - 1)
      n = sizeof(items[i].name) - 1;
    line[n] = '\0';
    if (n > 0 && strcmp(line, "unknown") != 0)
      snprintf(items[i].name, sizeof(items[i].name), "%s", line);
  }
  free(line);
  pipeClose(f, pid);
}

namespace
{

// Explains an incompatible version exchange with the six named items of
// incompatibleVersionMessages.
void printIncompatible(const char *nodeText, const ReleaseToVersionItem *it, int peerVersion, int peerLowest,
                       int peerHighest)
{
  const char *minName = it[0].name, *myName = it[1].name, *maxName = it[2].name;
  const char *pLowName = it[3].name, *pName = it[4].name, *pHighName = it[5].name;
  consprintf(stdout, "This node is at version %s. [%d]\n", myName, QXC_DAEMON_VERSION);
  consprintf(stdout, "  This node accepts minimum version %s. [%d]\n", minName,
             COMPATIBLE_DAEMON_VERSION_NO);
  consprintf(stdout, "Node %s is at version %s. [%d]\n", nodeText, pName, peerVersion);
  consprintf(stdout, "  Node %s accepts minimum version %s. [%d]\n", nodeText, pLowName, peerLowest);
  if (peerHighest != 0)
  {
    if (peerHighest != MAX_COMPATIBLE_DAEMON_VERSION_NO)
      consprintf(stdout, "  Node %s accepts maximum version %s. [%d]\n", nodeText, pHighName,
                 peerHighest);
    if (peerHighest < QXC_DAEMON_VERSION)
      consprintf(stderr,
                 CatGets(5, 2,
                         "Node %s is incompatible because its maximum compatible version (%s) is "
                         "less than the version of this node (%s). [%d/%d]\n"),
                 nodeText, pHighName, myName, peerHighest, QXC_DAEMON_VERSION);
  }
  if (peerLowest > QXC_DAEMON_VERSION)
    consprintf(stderr,
               CatGets(5, 3,
                       "Node %s is incompatible because its minimum compatible version (%s) is "
                       "greater than the version of this node (%s). [%d/%d]\n"),
               nodeText, pLowName, myName, peerLowest, QXC_DAEMON_VERSION);
  if (peerVersion < COMPATIBLE_DAEMON_VERSION_NO)
    consprintf(stderr,
               CatGets(5, 4,
                       "Node %s is incompatible because its version (%s) is less than the minimum "
                       "compatible version of this node (%s). [%d/%d]\n"),
               nodeText, pName, minName, peerVersion, COMPATIBLE_DAEMON_VERSION_NO);
  if (peerVersion > MAX_COMPATIBLE_DAEMON_VERSION_NO)
    consprintf(stderr,
               CatGets(5, 5,
                       "Node %s is incompatible because its version (%s) is greater than the "
                       "maximum compatible version of this node (%s). [%d/%d]\n"),
               nodeText, pName, maxName, peerVersion, MAX_COMPATIBLE_DAEMON_VERSION_NO);
}


void versionItems(ReleaseToVersionItem *it, int peerVersion, int peerLowest, int peerHighest)
{
  const int32_t v[6] = {COMPATIBLE_DAEMON_VERSION_NO, QXC_DAEMON_VERSION, MAX_COMPATIBLE_DAEMON_VERSION_NO,
                        peerLowest, peerVersion, peerHighest};
  for (int i = 0; i < 6; i++)
  {
    it[i].version = v[i];
    it[i].name[0] = '\0';
  }
}

// Names of versions looked up before.  Only the look-up thread writes an
// entry, then publishes it by its `used` word; readers take what is
// published.
struct NameCacheEntry
{
  int32_t version;
  char name[36];
};
const int NAME_CACHE_SIZE = 32;
NameCacheEntry nameCache[NAME_CACHE_SIZE];
int nameCacheUsed;
// At most one look-up runs, and at most one starts per interval.
int lookupBusy;
int64_t lookupLast;
const int64_t LOOKUP_INTERVAL = 10;
const ThreadName ConnectionHandlerName = 92;  // "Connection handler"

bool cachedName(int32_t version, char *name, size_t room)
{
  int n = __atomic_load_n(&nameCacheUsed, __ATOMIC_ACQUIRE);
  for (int i = 0; i < n; i++)
    if (nameCache[i].version == version)
    {
      snprintf(name, room, "%s", nameCache[i].name);
      return true;
    }
  return false;
}

struct Lookup
{
  int count;
  ReleaseToVersionItem items[6];
};

void lookupBody(void *arg)
{
  auto *lP = static_cast<Lookup *>(arg);
  mapReleaseToProductVersion(lP->count, lP->items);
  int n = __atomic_load_n(&nameCacheUsed, __ATOMIC_ACQUIRE);
  for (int i = 0; i < lP->count && n < NAME_CACHE_SIZE; i++)
  {
    char dummy[36];
    if (cachedName(lP->items[i].version, dummy, sizeof dummy))
      continue;
    nameCache[n].version = lP->items[i].version;
    memcpy(nameCache[n].name, lP->items[i].name, sizeof nameCache[n].name);
    __atomic_store_n(&nameCacheUsed, ++n, __ATOMIC_RELEASE);
  }
  delete lP;
  __atomic_store_n(&lookupBusy, 0, __ATOMIC_RELEASE);
}

} // namespace

void incompatibleVersionMessages(const char *nodeText, int peerVersion, int peerLowest, int peerHighest)
{
  ReleaseToVersionItem it[6];
  versionItems(it, peerVersion, peerLowest, peerHighest);
  mapReleaseToProductVersion(6, it);
  printIncompatible(nodeText, it, peerVersion, peerLowest, peerHighest);
}

bool startVersionNameLookup(const ReleaseToVersionItem *items, int count)
{
  int64_t now = int64_t(time(nullptr));
  if (now - __atomic_load_n(&lookupLast, __ATOMIC_RELAXED) < LOOKUP_INTERVAL)
    return false;
  int idle = 0;
  if (!__atomic_compare_exchange_n(&lookupBusy, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
    return false;
  __atomic_store_n(&lookupLast, now, __ATOMIC_RELAXED);
  auto *lP = new (std::nothrow) Lookup;
  if (lP != nullptr)
  {
    lP->count = count < 6 ? count : 6;
    memcpy(lP->items, items, sizeof(ReleaseToVersionItem) * size_t(lP->count));
    if (newThread(ConnectionHandlerName, lookupBody, lP, ThPoolNonCritical) != nullptr)
      return true;
    delete lP;
  }
  __atomic_store_n(&lookupBusy, 0, __ATOMIC_RELEASE);
  return false;
}

void incompatibleVersionMessagesCached(const char *nodeText, int peerVersion, int peerLowest, int peerHighest)
{
  ReleaseToVersionItem it[6], missing[6];
  versionItems(it, peerVersion, peerLowest, peerHighest);
  int nMissing = 0;
  for (int i = 0; i < 6; i++)
    if (!cachedName(it[i].version, it[i].name, sizeof it[i].name))
    {
      snprintf(it[i].name, sizeof it[i].name, "[%d]", it[i].version);
      missing[nMissing++] = it[i];
    }
  if (nMissing > 0)
    (void)startVersionNameLookup(missing, nMissing);
  printIncompatible(nodeText, it, peerVersion, peerLowest, peerHighest);
}

void compatibleVersionTraces(const char *nodeText, int peerVersion, int peerLowest,
                             int peerHighest)
{
  if (!traceEnabled(TRACE_msg, 1))
    return;
  char mine[32], peer[48];
  snprintf(mine, sizeof(mine), "min version %d", COMPATIBLE_DAEMON_VERSION_NO);
  if (peerHighest != 0 && peerHighest != MAX_COMPATIBLE_DAEMON_VERSION_NO)
    snprintf(peer, sizeof(peer), "min version %d / max version %d", peerLowest, peerHighest);
  else
    snprintf(peer, sizeof(peer), "min version %d", peerLowest);
  TRACE_X(TRACE_msg, 1, 0x30201041,
          "This node at version %d, (%s) compatibly connects with node %s at version %d, (%s).",
          QXC_DAEMON_VERSION, mine, nodeText, peerVersion, peer);
}
