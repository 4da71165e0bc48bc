# The directory walk's sources of qxmigrate (the multi-threaded directory
# readers, the inode list, the name stash, path names from inodes).
set(MIGRATE_WALK_SOURCES MTDR.C SimpFileList.C Inode2Name.C NameStash.C)
# Its unit tests, once the directory's targets are defined.
set(MIGRATE_WALK_TESTS ${CMAKE_CURRENT_LIST_DIR}/walk-tests.cmake)
cmake_language(DEFER CALL include ${MIGRATE_WALK_TESTS})
