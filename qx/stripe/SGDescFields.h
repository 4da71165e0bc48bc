// The file system descriptor's header fields as the in-memory descriptor
// (StripeGroupDesc) holds them: one line per field, the one list that the
// decoder (readFromBuf), the encoder (writeToBuf) and the comparison
// (operator==) expand, and that the tests hold the dump to.  A field added
// here is decoded, encoded and compared; one left out is none of these.
//
// F(rule, member, header field, default, dump):
//   rule     how the value moves between the header and the member:
//            Plain      as stored (a 16-bit field sign-extended)
//            Zero       as stored; a stored 0 decodes as the default
//            Below1     as stored; a value below 1 decodes as the default
//            Bool1      the byte 1 is true; true encodes as 1, false as 0
//            Pending    the byte 0 or 2 is true; true encodes as 2, false 1
//            Millis     milliseconds in the header, a HiResTime in memory
//            Bytes      bytes kept as stored
//            Events     as stored; only bits 0-22 are compared
//            NoFileset  Zero with default -1; 0 and -1 compare equal
//   default  an expression over fields decoded above it (unused: 0)
//   dump     Dumped when the dump's layout shows the field, Undumped when
//            it does not (the dump test changes each Dumped field and
//            expects the text to change)
//
// The lines are in decoding order: a default may use only fields above it.
// The header fields that hold no member (magic, sizes, checksum, time of
// writing, the constant words, the counts of the variable sections) are
// the encoder's own.
#ifndef QX_STRIPE_SGDESCFIELDS_H
#define QX_STRIPE_SGDESCFIELDS_H

#define SGDESC_HEADER_FIELDS(F)                                                              \
  F(Plain, curFmtVersion, curFmtVersion, 0, Dumped)                                          \
  F(Plain, configVersion, configVersion, 0, Dumped)                                          \
  F(Bytes, uid, uid, 0, Dumped)                                                              \
  F(Plain, readQuorum[0], readQuorum[0], 0, Dumped)                                          \
  F(Plain, writeQuorum[0], writeQuorum[0], 0, Dumped)                                        \
  F(Plain, catQuorumWeight[0], catQuorumWeight[0], 0, Dumped)                                \
  F(Plain, readQuorum[1], readQuorum[1], 0, Dumped)                                          \
  F(Plain, writeQuorum[1], writeQuorum[1], 0, Dumped)                                        \
  F(Plain, catQuorumWeight[1], catQuorumWeight[1], 0, Dumped)                                \
  F(Plain, sgState, sgState, 0, Dumped)                                                      \
  F(Zero, sgDescAreaSize, sgDescAreaSize, 65536, Dumped)                                     \
  F(Plain, snaplinkEnabled, snaplinkEnabled, 0, Dumped)                                      \
  F(Bool1, SMBCIFSSemantic, SMBCIFSSemantic, 0, Dumped)                                      \
  F(Pending, descMigratePending, descMigratePending, 0, Dumped)                              \
  F(Plain, snaplinkAllDirs, snaplinkAllDirs, 0, Dumped)                                      \
  F(Plain, prefetchBuffers, prefetchBuffers, 0, Dumped)                                      \
  F(Plain, snaplinkMTime, snaplinkMTime, 0, Dumped)                                          \
  F(Plain, AclSupport, AclSupport, 0, Dumped)                                                \
  F(Plain, sgnameChgInProgress, sgnameChgInProgress, 0, Dumped)                              \
  F(Plain, maxSGPoolItems, maxSGPoolItems, 0, Dumped)                                        \
  F(NoFileset, filesetMetadataFileInode, filesetMetadataFileInode, -1, Dumped)               \
  F(Plain, sectorSize, sectorSize, 0, Dumped)                                                \
  F(Plain, subblockSize, subblockSize, 0, Dumped)                                            \
  F(Plain, subblocksPerFullBlock, subblocksPerFullBlock, 0, Dumped)                          \
  F(Plain, inodeSize, inodeSize, 0, Dumped)                                                  \
  F(Plain, indirectBlockSize, indirectBlockSize, 0, Dumped)                                  \
  F(Plain, stripeMethod, stripeMethod, 0, Dumped)                                            \
  F(Millis, longIOWarnLen, longIOWarnMs, 0, Dumped)                                          \
  F(Plain, defaultMetadataReplicas, defaultMetadataReplicas, 0, Dumped)                      \
  F(Plain, defaultMaxMetadataReplicas, defaultMaxMetadataReplicas, 0, Dumped)                \
  F(Plain, defaultDataReplicas, defaultDataReplicas, 0, Dumped)                              \
  F(Plain, defaultMaxDataReplicas, defaultMaxDataReplicas, 0, Dumped)                        \
  F(Plain, nNodes, nNodes, 0, Dumped)                                                        \
  F(Plain, avgFileSize, avgFileSize, 0, Dumped)                                              \
  F(Plain, AllocBlockTime, AllocBlockTime, 0, Undumped)                                      \
  F(Zero, ioParallelism, ioParallelism, 1, Dumped)                                           \
  F(Zero, metadataAtomicSectorSize, metadataAtomicSectorSize, 512, Dumped)                   \
  F(Zero, subblocksPerDirBlock, subblocksPerDirBlock, subblocksPerFullBlock, Dumped)         \
  F(Zero, dirAlignmentShift, dirAlignmentShift, 4, Dumped)                                   \
  F(Zero, subblocksPerInodeBlock, subblocksPerInodeBlock, subblocksPerFullBlock, Dumped)     \
  F(Zero, subblocksPerAllocMapBlock, subblocksPerAllocMapBlock, subblocksPerFullBlock, Dumped) \
  F(Zero, subblocksPerIAllocMapBlock, subblocksPerIAllocMapBlock, subblocksPerFullBlock, Dumped) \
  F(Zero, logFileSize, logFileSize, 245760, Dumped)                                          \
  F(Plain, origFmtVersion, origFmtVersion, 0, Dumped)                                        \
  F(Plain, origFmtSysFlags, origFmtSysFlags, 0, Dumped)                                      \
  F(Zero, diskAddrSize, diskAddrSize, 6, Dumped)                                             \
  F(Zero, curSGMgrVersion, curSGMgrVersion, curFmtVersion, Dumped)                           \
  F(Zero, curHelperVersion, curHelperVersion, curFmtVersion, Dumped)                         \
  F(Zero, curMNodeVersion, curMNodeVersion, curFmtVersion, Dumped)                           \
  F(Plain, qxchfsVersion, qxchfsVersion, 0, Dumped)                                          \
  F(Plain, nReservedInodes, nReservedInodes, 0, Dumped)                                      \
  F(Plain, bytesPerAllocSegment, bytesPerAllocSegment, 0, Dumped)                            \
  F(Plain, nAllocRegions, nAllocRegions, 0, Dumped)                                          \
  F(Plain, nSegmentsPerRegion, nSegmentsPerRegion, 0, Dumped)                                \
  F(Plain, nInodes, nInodes, 0, Dumped)                                                      \
  F(Plain, userFilesUnbalanced, healthFlags[0], 0, Dumped)                                   \
  F(Plain, metaFilesUnbalanced, healthFlags[1], 0, Dumped)                                   \
  F(Plain, userFilesIllReplicated, healthFlags[2], 0, Dumped)                                \
  F(Plain, metaFilesIllReplicated, healthFlags[3], 0, Dumped)                                \
  F(Plain, userFilesExposed, healthFlags[4], 0, Dumped)                                      \
  F(Plain, metaFilesExposed, healthFlags[5], 0, Dumped)                                      \
  F(Below1, maxInodes, maxInodes, nInodes, Dumped)                                           \
  F(Below1, surplusInodes, surplusInodes, 0, Dumped)                                         \
  F(Below1, imapLayout.nRegions, imapNRegions, nAllocRegions, Dumped)                        \
  F(Below1, imapLayout.nBitsPerSegment, imapNBitsPerSegment,                                 \
    imapLayout.nRegions > 0                                                                  \
      ? (int32_t)(((int64_t)nInodes + imapLayout.nRegions - 1) / imapLayout.nRegions)        \
      : 0,                                                                                   \
    Dumped)                                                                                  \
  F(Below1, nSegmentsPerIRegion, nSegmentsPerIRegion, 1, Dumped)                             \
  F(Events, dmSGEventList, dmSGEventList, 0, Dumped)                                         \
  F(Plain, EnableDmapi, EnableDmapi, 0, Dumped)                                              \
  F(Plain, tokenPrefetchLevel, tokenPrefetchLevel, 0, Dumped)                                \
  F(Plain, maxAllowedReplicas, maxAllowedReplicas, 0, Dumped)                                \
  F(Plain, EnableFluxar, EnableFluxar, 0, Dumped)                                            \
  F(Plain, imapLayout.imType, imType, 0, Dumped)                                             \
  F(Plain, blockMapType, blockMapType, 0, Dumped)                                            \
  F(Plain, imapLayout.nBitsPerSubsegment, imapNBitsPerSubsegment, 0, Dumped)                 \
  F(Plain, nAddReservedInodes, nAddReservedInodes, 0, Dumped)                                \
  F(Zero, addReservedInodeNum, addReservedInodeNum, -1, Dumped)                              \
  F(Zero, policyInode, policyInode, -1, Dumped)                                              \
  F(Plain, diskDataVersion, diskDataVersion, 0, Dumped)                                      \
  F(Plain, nDiskDataItems, nDiskDataItems, 0, Dumped)                                        \
  F(Plain, userQFInode, userQFInode, 0, Dumped)                                              \
  F(Plain, groupQFInode, groupQFInode, 0, Dumped)                                            \
  F(Zero, xAttrFileInode, xAttrFileInode, -1, Dumped)                                        \
  F(Zero, sumFileInode, sumFileInode, -1, Dumped)                                            \
  F(Plain, snapDataVersion, snapDataVersion, 0, Dumped)                                      \
  F(Plain, nSGSnapItems, nSGSnapItems, 0, Dumped)                                            \
  F(Plain, maxSGSnapItems, maxSGSnapItems, 0, Dumped)                                        \
  F(Plain, maxSGSnapId, maxSGSnapId, 0, Dumped)                                              \
  F(Bytes, resIdVersion, resIdVersion, 0, Dumped)                                            \
  F(Bytes, resIdSnapId, resIdSnapId, 0, Dumped)                                              \
  F(Bytes, resIdStripeId, resIdStripeId, 0, Dumped)                                          \
  F(Bytes, resIdTime, resIdTime, 0, Dumped)                                                  \
  F(Plain, resIdFlags, resIdFlags, 0, Dumped)                                                \
  F(Plain, diskConfigVersion, diskConfigVersion, 0, Dumped)                                  \
  F(Plain, filesetQFInode, filesetQFInode, 0, Dumped)

// The header fields of the log records: decoded and compared as the others,
// encoded only with the log records (an image without them leaves these
// words zero).
#define SGDESC_LOG_HEADER_FIELDS(F)                                                          \
  F(Plain, maxLogGroupNum, maxLogGroupNum, 0, Dumped)                                        \
  F(Plain, logDataVersion, logDataVersion, 0, Dumped)                                        \
  F(Plain, nLogDataItems, nLogDataItems, 0, Dumped)

#endif
