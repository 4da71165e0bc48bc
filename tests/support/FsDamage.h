// Damage to the disk files of an unmounted file system, for the tests of
// the file system check: the test process opens the disk files, finds the
// records through the file system's own format definitions (descriptor
// header, disk addresses, inodes, indirect blocks) and makes one named
// change, rewriting every checksum the damage does not name, so that the
// one damage is all there is.
//
// Disk number n of the file system is the n-th disk file given, as the
// create command numbers the disks of its list.
#ifndef TESTS_SUPPORT_FSDAMAGE_H
#define TESTS_SUPPORT_FSDAMAGE_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class StripeGroupDesc;
struct FilesetDiskRecord;
struct SGDiskData;

class FsDamage
{
 public:
  // A replica of a record: disk file index and byte offset in it.
  struct Place
  {
    int file;
    long long offset;
    bool operator==(const Place &) const = default;
  };

  explicit FsDamage(std::vector<std::string> diskPaths);
  ~FsDamage();

  // Reads the descriptor and the inode file's own inode: false (why in
  // *whyP) when the disks do not hold them.
  bool open(std::string *whyP);

  int inodeSize() const { return inodeBytes; }
  // Inodes of one block of the inode file.
  int inodesPerBlock() const { return inodeBytes > 0 ? inodeBlockBytes / inodeBytes : 0; }
  // Every replica of inode ino, in replica order: empty (why in *whyP)
  // when the inode file does not reach that far.
  std::vector<Place> inodePlaces(uint32_t ino, std::string *whyP);
  // The inode's image from its first replica ("" when it cannot be read).
  std::string readInode(uint32_t ino, std::string *whyP);
  // Whether an inode image checks against its checksum word.
  static bool inodeChecks(const std::string &image);

  // ---- The damages of an inode, each in every replica and resealed,
  // but for the checksum damage itself.
  bool setLinkCount(uint32_t ino, uint16_t links, std::string *whyP);
  bool setFileSize(uint32_t ino, uint64_t size, std::string *whyP);
  // The inode's fileset id and its fileset-root flag.
  bool setFileset(uint32_t ino, uint32_t filesetId, bool rootFlag, std::string *whyP);
  bool setReplicaCounts(uint32_t ino, uint8_t data, uint8_t metadata, std::string *whyP);
  bool setMaxReplicaCounts(uint32_t ino, uint8_t data, uint8_t metadata, std::string *whyP);
  bool zeroChecksum(uint32_t ino, std::string *whyP);
  // The checksum made right again, undoing zeroChecksum.
  bool resealInode(uint32_t ino, std::string *whyP);
  // Bits set in the byte at `offset` of the inode image: a field the
  // format leaves unused, made nonzero.
  bool setInodeBits(uint32_t ino, int offset, uint8_t bits, std::string *whyP);

  // ---- Disk addresses in an inode: slot `slot` of its address array
  // (disk number and sector); false for a marker or a slot past the array.
  bool inodeAddress(uint32_t ino, int slot, uint32_t *diskP, uint64_t *sectorP, std::string *whyP);
  // The slot made to name (disk, sector): another file's block, or a
  // sector off the block grid.
  bool setInodeAddress(uint32_t ino, int slot, uint32_t disk, uint64_t sector, std::string *whyP);
  // Where slot `slot` of an inode lies in its image.
  int slotOffset(int slot) const { return (addrBytes == 12 ? 128 : 104) + slot * addrBytes; }
  int addrSize() const { return addrBytes; }

  // ---- Directory entries.  Every replica of the entry `name` of
  // directory dirIno that names inode ino: its offset at the entry's start.
  std::vector<Place> entryPlaces(uint32_t dirIno, const std::string &name, uint32_t ino, std::string *whyP);
  // The entry made to name inode newIno (type and junction kept).
  bool setEntryInode(uint32_t dirIno, const std::string &name, uint32_t ino, uint32_t newIno, std::string *whyP);
  // The entry's 16-bit generation set to gen (its inode number kept).
  bool setEntryGeneration(uint32_t dirIno, const std::string &name, uint32_t ino, uint16_t gen, std::string *whyP);
  // The inode number an entry at p names.
  uint32_t entryInode(const Place &p) const;

  // The entry removed from its block in every replica, the block's free
  // list, hash chain and entry count kept as the file system keeps them;
  // the inode it named is left as it is.
  bool removeEntry(uint32_t dirIno, const std::string &name, std::string *whyP);

  // Bytes at `offset` of directory block `block` of dirIno written over,
  // in every replica (directory blocks carry no checksum).
  bool setDirBlockBytes(uint32_t dirIno, int64_t block, int offset, const std::string &bytes, std::string *whyP);
  std::vector<Place> dirBlockPlaces(uint32_t dirIno, int64_t block, std::string *whyP);

  // ---- The descriptor: every replica found on the disk files, and a
  // header field (offset, bytes) set in each, its checksum resealed.
  std::vector<Place> descriptorPlaces() const;
  bool setDescriptorField(size_t offset, const std::string &bytes, std::string *whyP);
  // Whether the descriptor at p checks against its checksum word.
  bool descriptorChecks(const Place &p) const;
  // The allocation summary file inode of pool `pool` (its name), as
  // decoded, and set in every replica of the pool's record.
  bool poolSummaryInode(const std::string &pool, int32_t *inodeP, std::string *whyP) const;
  bool setPoolSummaryInode(const std::string &pool, int32_t inode, std::string *whyP);

  // ---- Indirect blocks.  The replicas of the first level-1 indirect
  // block of file ino (whose block tree has one).
  std::vector<Place> firstIndirectPlaces(uint32_t ino, std::string *whyP);
  // Slot `slot` of its address array: read, and set (every replica) to
  // another file's block or a sector off the block grid.
  bool indirectAddress(uint32_t ino, int slot, uint32_t *diskP, uint64_t *sectorP, std::string *whyP);
  bool setIndirectAddress(uint32_t ino, int slot, uint32_t disk, uint64_t sector, std::string *whyP);
  // Where slot `slot` lies in the indirect block.
  int indirectSlotOffset(int slot) const;
  // Its header made to name inode owner, in the first replica only or in
  // all.
  bool setIndirectOwner(uint32_t ino, uint32_t owner, bool allReplicas, std::string *whyP);

  // ---- The block allocation map of the disk's storage pool.  The
  // subblock at `sector` of disk `disk`, as a disk address names them.  Whether the
  // map holds it free.
  bool blockMapFree(uint32_t disk, uint64_t sector, bool *freeP, std::string *whyP);
  // Its bit flipped, the segment's index and free-space sums kept in step
  // and resealed: only the bit is wrong.
  bool flipBlockMapBit(uint32_t disk, uint64_t sector, std::string *whyP);
  // `blocks` wholly free full blocks of the disk, from its last region
  // down, marked in use in the map though no file holds them, with the
  // segments' free-space sums kept in step.  *sectorsP: the first sector
  // of each block marked.
  bool leakBlocks(uint32_t disk, int blocks, std::vector<uint64_t> *sectorsP, std::string *whyP);
  // The first sector of the disk's last full block the map holds wholly
  // free.
  bool lastFreeBlock(uint32_t disk, uint64_t *sectorP, std::string *whyP);
  // The replicas of the segment holding the disk's section for the region
  // of `sector`, the section's subblock for it and the segment's length.
  std::vector<Place> blockMapPlaces(uint32_t disk, uint64_t sector, int *inSectionP, int *segBytesP,
                                    std::string *whyP);
  // Whether the free-space sums in the header of the segment of `sector`
  // are those of its sections.
  bool segmentSumsAgree(uint32_t disk, uint64_t sector, std::string *whyP);
  // Whether the segment at p checks against its checksum word.
  bool segmentChecks(const Place &p, int segBytes) const;
  int subblockBytes() const { return subblockSize; }

  // ---- The inode allocation map: the 2-bit state of inode ino's element
  // (0 in use, 1 to be deleted, 2 being created, 3 free).
  bool inodeMapState(uint32_t ino, int *stateP, std::string *whyP);
  // The state set in every replica of its record, resealed: in use to
  // free and back is the flip of both its bits.
  bool setInodeMapState(uint32_t ino, int state, std::string *whyP);
  // The replicas of the record holding inode ino, its element there and
  // the record's length.
  std::vector<Place> inodeMapPlaces(uint32_t ino, int *elementP, int *recBytesP, std::string *whyP);

  // ---- The descriptor's list of recovery logs: its length, record i's
  // log inode and generation, and both set in every replica.
  int logItems() const;
  bool logItem(int i, int32_t *inodeP, uint32_t *genP) const;
  bool setLogItem(int i, int32_t inode, uint32_t gen, std::string *whyP);

  // ---- The fileset metadata file.  Fileset id's record as the first
  // replica holds it; changed by `change` in every replica, its checksum
  // resealed; the header's count of filesets set.
  bool filesetRecord(int id, FilesetDiskRecord *outP, std::string *whyP);
  bool changeFilesetRecord(int id, const std::function<void(FilesetDiskRecord *)> &change, std::string *whyP);
  bool setFilesetHeaderCount(uint32_t n, std::string *whyP);
  // The replicas of 1 KB slot `slot` of the file.
  std::vector<Place> filesetSlotPlaces(int slot, std::string *whyP);

  // The replicas of data block `block` of file ino (in the file's own
  // block size).
  std::vector<Place> dataBlockPlaces(uint32_t ino, int64_t block, std::string *whyP);

  // Bytes of a disk file, "" when they cannot be read.
  std::string readAt(const Place &p, size_t len) const;
  bool writeAt(const Place &p, const std::string &bytes) const;

 private:
  // The image of every replica changed by `change` (which sees the image
  // and may reseal it).
  template <typename Change>
  bool changeInode(uint32_t ino, Change change, std::string *whyP);
  // The replicas of block `block` of the file whose inode is `inode`,
  // walking down to level `stopLevel` (0: the data block).
  std::vector<Place> fileBlock(const std::string &inode, int64_t block, int stopLevel, std::string *whyP);
  // An address in its on-disk form at p (6 or 12 bytes), and back.
  bool decodeAddress(const char *p, uint32_t *diskP, uint64_t *sectorP) const;
  bool encodeAddress(char *p, uint32_t disk, uint64_t sector) const;
  // Decodes address `index` of an address array: false for a marker or a
  // disk outside the files.
  bool address(const char *arrayP, int index, Place *outP) const;

  // Bytes of one block of the file whose inode is `inode`.
  int fileBlockBytes(const std::string &inode) const;
  // The disk record of disk `disk` (1-based), or null.
  const SGDiskData *mapDisk(uint32_t disk, std::string *whyP) const;
  // A change made to the image of the segment at `places`, every replica.
  template <typename Change>
  bool changeSegment(const std::vector<Place> &places, int segBytes, Change change, std::string *whyP);

  std::vector<std::string> paths;
  std::unique_ptr<StripeGroupDesc> desc;  // decoded by open
  int subblockSize = 0;
  int sectorBytes = 512;
  int addrBytes = 12;
  int inodeBytes = 0;
  int inodeBlockBytes = 0;
  int indBlockBytes = 0;
  int dirBlockBytes = 0;
  int fullBlockBytes = 0;
  std::string inode0;  // the inode file's inode
};

#endif
