// The metanode message service of MNodeMgr: the senders every client
// half shares (service 7, and the data-shipping service 4 and the SAN
// messages), the inode exchange's two senders, and on the metanode the
// service's registration, its handlers and the lookup that finds and
// locks the file a key names and makes sure this node is its active
// metanode.
//
// Errors of the service: 235 the addressed node is not the file's active
// metanode (or failed, or is unknown): redirect; 666 the file system
// panicked where the request was answered, which every sender turns into
// 235.  A handler replies exactly when it returns 0.
#ifndef QX_FS_MNODEMGR_H
#define QX_FS_MNODEMGR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/FileKey.h"
#include "qx/fs/MNodeBlockMsgs.h"
#include "qx/fs/MNodeMsgs.h"

class ClusterConfiguration;
class IndirectBlock;
struct IndirectUpdate;
struct ByteRange;
class Inode;
struct FileUID;
class OpenFile;
struct DataShipMapping;
class SGPoolIdList;
class StripeGroup;
struct repairSanFileAns;

const Errno E_MNODE_REDIRECT = 235;  // not the active metanode here: redirect

class MNodeMgr
{
 public:
  // Registers service 7 (version 1, the 20 types); a registration error
  // is only traced.  Always 0.
  static Errno Init();

  // One message of type `type` (its low byte) to `dest` with up to two
  // data pieces (the second left out when its length is 0), waiting for
  // the answer without a time-out.  235 without sending to an unknown
  // destination.  Without a reply record: 0 once sent.  With one: 235
  // when the node failed, else the reply's error with 666 seen as 235.
  [[nodiscard]] static Errno sendDSMNMsg(ClusterConfiguration *ccP, NodeAddr dest, int svcVer, int type,
                                         QxcReply *replyP, int len1, const void *data1P, int len2 = 0,
                                         const void *data2P = nullptr);
  // The same with a reply record of its own, whose data it frees.
  [[nodiscard]] static Errno sendSimpleDSMNMsg(ClusterConfiguration *ccP, NodeAddr dest, int svcVer, int type,
                                               int len1, const void *data1P, int len2 = 0,
                                               const void *data2P = nullptr);
  // The same as sendDSMNMsg for a SAN message of one piece, traced as SAN.
  [[nodiscard]] static Errno sendSanMNMsg(ClusterConfiguration *ccP, NodeAddr dest, int svcVer, int type,
                                          QxcReply *replyP, int len, const void *dataP);

  // The file's metanode to send to: unknown (235 from the senders) when
  // the recorded one is unknown, about to be this node or this node.
  static NodeAddr metanodeOf(OpenFile *ofP);

  // The change of this node's data-shipping state of a file to the run's
  // mode its metanode told (OpenFile::processDSChangeMode), installed by
  // the data-shipping service; unset, the state is reset.
  static Errno (*dsChangeModeHookP)(OpenFile *ofP, int mode, const DataShipMapping *mapP);

  // The get: the key to the file's metanode (235 without sending when the
  // recorded metanode is unknown, about to be this node, or this node);
  // on success the image's header and first addresses into imageP and
  // the reply's fixed part into *auxP.  The data-shipping part of the
  // reply resets this node's state of the file (no run is shipped yet).
  [[nodiscard]] static Errno GetInode(OpenFile *ofP, Inode *imageP, int imageLen, AuxGetInodeData *auxP);
  // The put: the key and the image to the metanode; its answer's synched
  // size goes to the file's synched size.
  [[nodiscard]] static Errno PutInode(OpenFile *ofP, const Inode96 &image, uint64_t *versionBeforeP,
                                      uint64_t *versionAfterP, int64_t *synchedSizeP);

  // The senders of a node that is not the file's metanode (each 235
  // without sending when the recorded metanode is unknown, about to be
  // this node or this node).
  // The fetch of sub's slots into indBlockP (a whole block's buffer):
  // its header from the metanode's copy (checksum word 0x42) and the
  // slots asked for; with 34 (beyond the file) an empty header and
  // invalid slots.  22 for a reply that does not match the request.
  [[nodiscard]] static Errno GetSubIndirectBlock(OpenFile *ofP, const SubIndirectBlock &sub, IndirectBlock *indBlockP,
                                                 int64_t *fileSizeP, int *lastBlockSubblocksP,
                                                 uint64_t *flushVersionP, int64_t *synchedFileSizeP);
  // A batch of count changes (count 0: the size and flags alone).
  [[nodiscard]] static Errno UpdateDataBlockDiskAddrs(OpenFile *ofP, int64_t fileSize, int lastBlockSubblocks,
                                                      int flags, const ByteRange &range, int count,
                                                      const IndirectUpdate96 *updatesP, uint64_t *stampP,
                                                      uint64_t *flushVersionP, int64_t *synchedFileSizeP);
  [[nodiscard]] static Errno DoubleUpdateDiskAddr(OpenFile *ofP, int64_t fileSize, int64_t blockA,
                                                  const fsDiskAddr &oldA, const fsDiskAddr &newA, int64_t blockB,
                                                  const fsDiskAddr &oldB, const fsDiskAddr &newB);
  [[nodiscard]] static Errno FileSync(OpenFile *ofP, int lockMode, uint64_t *flushVersionP,
                                      int64_t *synchedFileSizeP, uint32_t *syncedSnapIdP);
  [[nodiscard]] static Errno RelaySyncMsg(OpenFile *ofP, int flushFlags);
  [[nodiscard]] static Errno ForceInodeFlags(OpenFile *ofP, int flags, unsigned skipBeginRecord);
  // *fullAttrsP 0 when the metanode answered the modification time only
  // (the other fields untouched).
  [[nodiscard]] static Errno GetMtime(OpenFile *ofP, MtimeAttrs *attrsP, int *fullAttrsP);

  // On the metanode: the file the key names, held by a ro lock of its
  // metanode token (its mode in *lmP) and a use of its stripe group, this
  // node its active metanode.  A file this node does not cache, or is not
  // the metanode of, is adopted when this node is its designated metanode
  // and the token server agrees (two requests adopting one file: the
  // second waits 1 ms a round until the first has bound it).  235 when
  // the file system is unknown or not open here, or the file is not this
  // node's to serve; 666 when the file system panicked here; 22 for a key
  // no file can have.
  [[nodiscard]] static Errno lockMnodeByKey(OpenFile **ofPP, const FileKey &key, int *lmP);
  // The file system the key's first 8 bytes name, in use: 235 when it is
  // not known or not open here, 666 when it panicked here.
  [[nodiscard]] static Errno useFileSystemOf(const FileKey &key, StripeGroup **sgPP);
  static void unlockMnode(OpenFile *ofP, int lm);
  // The first steps of every handler: the request converted (its error
  // otherwise) and the file its key names locked as above.
  template <typename View>
  [[nodiscard]] static Errno lockRequestFile(RpcContext *rctxP, View *msgP, OpenFile **ofPP, int *lmP)
  {
    Errno err = msgP->cnvmsg(rctxP->ncP);
    return err != E_OK ? err : lockMnodeByKey(ofPP, msgP->key(), lmP);
  }

  // The handlers of the inode exchange (types 0 and 1).
  [[nodiscard]] static Errno mhGetInode(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno mhPutInode(RpcContext *rctxP, char *dataP);
  // The handlers of types 2, 3, 9 (MNodeBlockAddrs.C) and 4, 6, 7, 19
  // (MNodeFileSync.C).
  [[nodiscard]] static Errno mhGetSubIndirectBlock(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno mhUpdateDataBlockDiskAddrs(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno mhDoubleUpdateDiskAddr(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno mhFileSync(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno mhForceInodeFlags(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno mhGetMtime(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno mhRelaySyncMsg(RpcContext *rctxP, char *dataP);
  // The whole-file operations another node may not run itself: truncate,
  // clear and remove (types 10, 11, 12; MNodeFileOps.C).  The metanode
  // runs them under its own file lock as a local caller would.
  [[nodiscard]] static Errno mhFTruncFile(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno mhFClearFile(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno mhRemoveFile(RpcContext *rctxP, char *dataP);
  // The SAN messages of a controller node (types 14, 15, 16;
  // MNodeSan.C): a grant of the file's block map to its SAN clients, its
  // release, and the sizes a client set.  235 when this node cannot serve
  // the file, 46 when the file system has no SAN controller here, 1 while
  // a conflicting command waits, 2 for sizes of a file no client holds.
  [[nodiscard]] static Errno mhSanMNActiveMap(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno mhSanMNUnlockMap(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno mhSanMNSetFileSizes(RpcContext *rctxP, char *dataP);
  // The remove sent to node mnode, the file's metanode: name of dir,
  // whose file the requester found as target; *removedInoP the inode the
  // metanode removed and the remove's own result returned.  235 when the
  // node failed, is unknown or this node, or the metanode is not there.
  // A truncate or clear of ofP sent to node dest, its metanode, with the
  // caller's open flags, quota flags and this thread's operation context;
  // the metanode's answer (235 when it failed or is not the metanode).
  [[nodiscard]] static Errno FTruncFile(OpenFile *ofP, NodeAddr dest, int flags, int64_t newSize, int checkSize,
                                        int64_t expectedSize, uint32_t quotaFlags);
  [[nodiscard]] static Errno FClearFile(OpenFile *ofP, NodeAddr dest, int flags, int64_t offset, int64_t length,
                                        uint32_t quotaFlags);
  // The repair of a file at its metanode (type 8; MNodeRepair.C): the
  // handler, installed with the file system layer's requests, and the
  // sending half: the file (key, generation) repaired at node dest with
  // the pool lists and flags; *flagsRecordedP 0 when the repair could not
  // record the file's resulting inode flags.  235 without sending to an
  // unknown destination or one about to be this node.
  static QxcMsgHandler repairHandlerP;
  [[nodiscard]] static Errno mhRepairFile(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno RepairFile(ClusterConfiguration *ccP, NodeAddr dest, const SGPoolIdList &repair,
                                        const SGPoolIdList &del, int repairFlags, unsigned *flagsRecordedP,
                                        const FileKey &key, uint32_t genNum);
  // The SAN repair of a file at its metanode (type 17; SanRepairFile.C):
  // the handler, and the sending half, which copies the metanode's answer
  // into *ansP.  235 without sending to an unknown destination or one
  // about to be this node.
  [[nodiscard]] static Errno mhSanRepairFile(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno sanRepairFile(ClusterConfiguration *ccP, NodeAddr dest, const FileKey &key,
                                           uint32_t genNum, int16_t repairMode, repairSanFileAns *ansP);
  [[nodiscard]] static Errno RemoveFile(StripeGroup *sgP, NodeAddr mnode, const FileUID &dir,
                                        const FileUID &target, uint32_t smbLockMode, uint32_t removeFlags,
                                        const char *name, int32_t *removedInoP);

  // Answers in place of the file system table, the open-file cache and
  // the token domain (null: those; the tests that play two nodes in one
  // process set them): the file system a key names, in use (its error
  // instead); the file, held with its mutex (false: not found, or not
  // cached here without create); whether this node may be the file's
  // designated metanode; and the binding of an adopted file to its inode.
  static Errno (*keyStripeGroupP)(const FileKey &key, StripeGroup **sgPP);
  static bool (*holdKeyFileP)(const ObjKey &okey, bool create, OpenFile **ofPP);
  static bool (*potentialDesignatedP)(const ObjKey &okey);
  static Errno (*bindKeyFileP)(OpenFile *ofP, const FileUID &id);
  // The destinations of a sync relay in place of the inode token's
  // holders (the token server is not played).
  static Errno (*tokenDestsP)(OpenFile *ofP, NodeAddr *destsP, int max, int *countP);
};

// Answers in place of what a node that is not a file's metanode asks of
// it (null: the request goes to the metanode; the tests of the callers
// that play no metanode set them).  getMtime is asked only when
// another node is the recorded metanode.
class FileMetadata;
using MnodeMtimeAttrs = MtimeAttrs;
struct MnodeClientAnswers
{
  Errno (*mnForceInodeFlags)(FileMetadata *fmP, int whichFlags, unsigned noBeginRecord);
  Errno (*getSubIndirectBlock)(FileMetadata *fmP, int64_t indIndex, int first, int last, char *imageP);
  Errno (*getMtime)(FileMetadata *fmP, uint32_t addr, MnodeMtimeAttrs *attrsP, int *fullAttrsP);
  Errno (*mnFileSync)(FileMetadata *fmP, int flushOptions, int lockMode);
  Errno (*relaySyncMsg)(OpenFile *ofP, int flushOptions);
};
extern MnodeClientAnswers mnodeClientAnswers;

// MNodeMgr::Init, as the file system layer's global state is built.
void MNodeMgr_Init();

#endif
