# The directory walk's sources of qxmigrate (the multi-threaded directory
# readers, the inode list, the name stash, path names from inodes).
set(MIGRATE_WALK_SOURCES MTDR.C SimpFileList.C Inode2Name.C KovaCallsPending.C)
