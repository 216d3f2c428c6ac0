# What both mingw-w64 toolchain files share (mingw-i686.cmake and
# mingw-x86_64.cmake), after each has set QVL_MINGW_PREFIX.
# The posix thread model: GoogleTest needs std::mutex, which the win32 model
# of this compiler lacks. Its pthread library is linked in statically below.
find_program(CMAKE_CXX_COMPILER NAMES ${QVL_MINGW_PREFIX}-g++-posix ${QVL_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${QVL_MINGW_PREFIX}-gcc-posix ${QVL_MINGW_PREFIX}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${QVL_MINGW_PREFIX}-windres)
find_program(QVL_MINGW_OBJDUMP NAMES ${QVL_MINGW_PREFIX}-objdump)
# Splits the module's debug information off into a file of its own.
find_program(CMAKE_OBJCOPY NAMES ${QVL_MINGW_PREFIX}-objcopy REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${QVL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's own runtime goes into every binary, so that the module and
# the test host need only DLLs that every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# zlib too: libz.a, not the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# No GoogleTest library is packaged for this target; the module's unit tests
# build it from its sources.
set(QVL_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from /usr/src/googletest")

# The toolchain file that included this one, by its full path, for the
# libraries built with their own build files (cmake/WindowsLibraries.cmake).
set(QVL_MINGW_TOOLCHAIN_FILE ${CMAKE_PARENT_LIST_FILE})
