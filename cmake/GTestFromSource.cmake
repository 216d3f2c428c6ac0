# GoogleTest built from Debian's packaged sources (package googletest), for
# trees of another architecture than the machine's, for which no GoogleTest
# library is packaged: the 32-bit Linux and the 32-bit Windows trees.
#
# Included once at the top; every later find_package(GTest) then finds these
# targets through a package file that names nothing else.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ${WIN32} CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Its switches leave enumeration values to default:, which our own code
# does not (-Wswitch-enum in the top CMakeLists.txt).
target_compile_options(gtest PRIVATE -Wno-switch-enum)
target_compile_options(gtest_main PRIVATE -Wno-switch-enum)
set(QVL_GTEST_PACKAGE_DIR ${CMAKE_BINARY_DIR}/gtest-package)
file(WRITE ${QVL_GTEST_PACKAGE_DIR}/GTestConfig.cmake
     "# GTest::gtest and GTest::gtest_main are built in this tree from /usr/src/googletest.\n")
set(GTest_DIR ${QVL_GTEST_PACKAGE_DIR} CACHE PATH "GoogleTest built in this tree" FORCE)
