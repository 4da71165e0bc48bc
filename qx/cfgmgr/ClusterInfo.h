// A known cluster's name, id, port, public keys with their generations and
// cipher list, and lists of such records: the key list a configuration
// reads from its key file, and the clusters that have nodes in it.
//
// Key file (authorized_keys for the local cluster, known_cluster.NAME for
// a remote one): lines "key=value", each read as a piece of at most 127
// characters that ends at its first blank after the first character.
// "clusterName" starts a record; "clusterID", "cipherList",
// "committedKeyGenNumber", "newKeyGenNumber" fill it; "committedPublicKey"
// and "newPublicKey" are followed by a PEM public key, "committedCertificate"
// and "newCertificate" by a PEM certificate that is read and dropped.
#ifndef QX_CFGMGR_CLUSTERINFO_H
#define QX_CFGMGR_CLUSTERINFO_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class SecurityImp;

class ClusterInfo
{
 public:
  ClusterInfo() = default;
  // Copies name, id, port, keys with generations and cipher list; flags
  // clear, not linked.  Check ok() for memory.
  ClusterInfo(const ClusterInfo &other);
  ~ClusterInfo();
  ClusterInfo &operator=(const ClusterInfo &) = delete;
  bool ok() const { return !copyFailed; }

  [[nodiscard]] Errno setClusterName(const char *nameP);
  [[nodiscard]] Errno setCommittedKey(const unsigned char *keyP, uint32_t len, int32_t gen);
  [[nodiscard]] Errno setNewKey(const unsigned char *keyP, uint32_t len, int32_t gen);
  [[nodiscard]] Errno setCipherList(const char *listP);

  char *clusterNameP = nullptr;
  uint64_t clusterId = 0;
  int32_t tcpPort = 0;
  int32_t committedKeyGenNumber = -1;
  uint32_t committedKeyLen = 0;
  unsigned char *committedKeyP = nullptr;
  int32_t newKeyGenNumber = -1;
  uint32_t newKeyLen = 0;
  unsigned char *newKeyP = nullptr;
  char *cipherListP = nullptr;
  bool seen = false;
  bool changed = false;
  ClusterInfo *nextP = nullptr;

 private:
  // Replaces a string field by a copy of valueP unless it already holds the same text.
  Errno setString(char **fieldPP, const char *valueP);
  Errno setKey(unsigned char **keyPP, uint32_t *lenP, int32_t *genP, const unsigned char *keyP, uint32_t len,
               int32_t gen);
  bool copyFailed = false;
};

class ClusterInfoList
{
 public:
  ClusterInfoList() = default;
  ~ClusterInfoList() { removeAll(); }
  ClusterInfoList(const ClusterInfoList &) = delete;
  ClusterInfoList &operator=(const ClusterInfoList &) = delete;

  void insert(ClusterInfo *ciP);
  [[nodiscard]] Errno add(const char *nameP, uint64_t id, int32_t port, int32_t cGen, uint32_t cLen,
                          const unsigned char *cKeyP, int32_t nGen, uint32_t nLen, const unsigned char *nKeyP,
                          const char *cipherListP);
  [[nodiscard]] Errno update(const char *nameP, uint64_t id, int32_t port, int32_t cGen, uint32_t cLen,
                             const unsigned char *cKeyP, int32_t nGen, uint32_t nLen, const unsigned char *nKeyP,
                             const char *cipherListP);
  // Reads a key file into the list through the TLS layer `secP` (its
  // key and certificate readers and cipher check).
  [[nodiscard]] Errno addFromFile(const char *pathP, SecurityImp *secP);
  [[nodiscard]] Errno remove(uint64_t id);
  void removeAllBut(uint64_t id);
  void removeUnseen();
  void removeAll();
  bool contains(uint64_t id) const;
  bool contains(int32_t gen, uint32_t len, const unsigned char *keyP) const;
  ClusterInfo *find(const char *nameP) const;
  ClusterInfo *find(uint64_t id) const;
  bool isEmpty() const { return headP == nullptr; }
  ClusterInfo *getHead() const { return headP; }
  void dump() const;

 private:
  template <typename Pred> void removeIf(Pred pred);
  ClusterInfo *headP = nullptr;
};

#endif
