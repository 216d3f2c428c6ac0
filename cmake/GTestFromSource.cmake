# GoogleTest built from Debian's packaged sources (package googletest), for
# trees of another architecture than the machine's, for which no GoogleTest
# library is packaged: the 32-bit Linux and the 32-bit Windows trees.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ${WIN32} CACHE BOOL "" FORCE)
if(NOT TARGET GTest::gtest_main)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
