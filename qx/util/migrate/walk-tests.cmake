# The directory walk's unit tests against the fake user library, with
# kova_stat over the fake's file system (no relay tools linked).
kova_unit_test(migrate_walk_test ${CMAKE_CURRENT_LIST_DIR}/tests/Walk_test.C
  $<TARGET_OBJECTS:kovamigrate> $<TARGET_OBJECTS:kovafiletools> $<TARGET_OBJECTS:fakelibkova>
  $<TARGET_OBJECTS:fakekovastat> $<TARGET_OBJECTS:kovacmdclient> LIBS kovapc kovacfgmgr)
target_link_options(migrate_walk_test PRIVATE -no-pie)
