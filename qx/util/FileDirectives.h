// The file-control directive buffer of qxchattr and qxrestripefile: the
// header and the records of kxDirectiveRecords.h (replication 2005,
// storage pool 2006, restripe 2007, in that order, each present only when
// needed), built once and handed to kova_fcntl for each file with the
// records' error fields cleared before each call; and the messages of the
// reasons the file system gives for a refusal.
#ifndef QX_UTIL_FILEDIRECTIVES_H
#define QX_UTIL_FILEDIRECTIVES_H

#include <stdint.h>

#include <string>

#include "qx/kernext/kxDirectiveRecords.h"

// The restripe goals.
constexpr uint32_t kRestripeMetadata = 1;
constexpr uint32_t kRestripeReplication = 2;
constexpr uint32_t kRestripePlacement = 4;
constexpr uint32_t kRestripeBalance = 8;

// What qxchattr asks for; 0 keeps a replication value.
struct AttrChange
{
  bool replication = false;
  int32_t metaReplicas = 0;
  int32_t maxMetaReplicas = 0;
  int32_t dataReplicas = 0;
  int32_t maxDataReplicas = 0;
  bool pool = false;
  std::string poolName;  // at most 255 characters
  bool restripe = false;
  uint32_t restripeOptions = 0;
};

class DirectiveBuffer
{
 public:
  // The records the change asks for (none: empty()).
  explicit DirectiveBuffer(const AttrChange &c);
  // One restripe record with the goal bits.
  explicit DirectiveBuffer(uint32_t restripeGoal);

  bool empty() const { return records == 0; }
  uint32_t length() const { return static_cast<uint32_t>(bytes.size()); }
  char *data() { return bytes.data(); }
  const char *data() const { return bytes.data(); }
  // Clears every record's reason and values.
  void clearReasons();
  // The reason and its values of the record of that type; false when the
  // buffer has none.
  bool reasonOf(uint32_t type, int32_t reason[3]) const;
  bool has(uint32_t type) const;

 private:
  void add(const void *recP, uint32_t len);
  int32_t *reasonsAt(uint32_t type);

  std::string bytes;
  int records = 0;
};

// The command-line texts a reason's message quotes.
struct AttrChangeTexts
{
  const char *m = nullptr;  // the values of -m, -M, -r, -R, -P as given
  const char *M = nullptr;
  const char *r = nullptr;
  const char *R = nullptr;
  const char *pool = nullptr;
};
// Prints the message of a reason the replication or storage-pool or
// restripe record carries (reasons 1 to 18); false for a reason that has
// none.
bool printReasonMessage(int32_t reason, const int32_t values[3], const AttrChangeTexts &t);

#endif
