# The libraries the host library links that Debian packages for Linux only
# (libspng, libzip, expat), built for the Windows trees from Debian's own
# source packages at the versions of the Linux packages, which
# scripts/windows-sources.sh unpacks into QVL_WINDOWS_SOURCES: the Windows
# tool decodes PNGs, reads zips and parses XML with the same code as the
# Linux one. zlib is Debian's mingw-w64 package (libz-mingw-w64-dev).
#
# Each becomes a static library and the target the Linux tree gets from
# pkg-config (PkgConfig::SPNG, PkgConfig::LIBZIP, PkgConfig::EXPAT), so that
# host/ links them by the same names. Their sources are not ours: they are
# compiled with their own warnings silenced, and libzip and expat by their
# own build files (ExternalProject), each in a tree of its own.
include(ExternalProject)

set(QVL_WINDOWS_SOURCES ${PROJECT_SOURCE_DIR}/build-sources CACHE PATH
    "Debian's sources of libspng, libzip and expat (scripts/windows-sources.sh)")
foreach(library libspng libzip expat)
  if(NOT EXISTS ${QVL_WINDOWS_SOURCES}/${library})
    message(FATAL_ERROR "${QVL_WINDOWS_SOURCES}/${library} is missing: "
                        "run scripts/windows-sources.sh ${QVL_WINDOWS_SOURCES} first (scripts/build.sh does)")
  endif()
endforeach()

set(QVL_WINDOWS_LIBS ${CMAKE_BINARY_DIR}/windows-libs)
file(MAKE_DIRECTORY ${QVL_WINDOWS_LIBS}/include)

find_package(ZLIB REQUIRED)

# libspng is one C file; its own CMake file cannot build the static library
# alone (0.7.3), so it is compiled here, as Debian builds it: without the
# architecture-specific filter code (enable_opt=false).
enable_language(C)
add_library(qvl_windows_spng STATIC ${QVL_WINDOWS_SOURCES}/libspng/spng/spng.c)
target_include_directories(qvl_windows_spng SYSTEM PUBLIC ${QVL_WINDOWS_SOURCES}/libspng/spng)
target_compile_definitions(qvl_windows_spng PUBLIC SPNG_STATIC PRIVATE SPNG_DISABLE_OPT=1)
target_compile_options(qvl_windows_spng PRIVATE -w)
target_link_libraries(qvl_windows_spng PUBLIC ZLIB::ZLIB)
add_library(PkgConfig::SPNG ALIAS qvl_windows_spng)

# The toolchain, build type and zlib of this tree for the libraries' own
# builds.
set(QVL_WINDOWS_LIB_ARGS
  -DCMAKE_TOOLCHAIN_FILE=${QVL_MINGW_TOOLCHAIN_FILE}
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX=${QVL_WINDOWS_LIBS}
  -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_C_FLAGS=-w
  -DBUILD_SHARED_LIBS=OFF
  -DZLIB_INCLUDE_DIR=${ZLIB_INCLUDE_DIR}
  -DZLIB_LIBRARY=${ZLIB_LIBRARY})

# expat's CMake file defines its features empty (#define XML_DTD), where
# Debian's build (autotools) defines them to 1, as Debian's patches of its
# source expect ("#if XML_DTD == 1"): a copy of the source is built here
# whose configuration header defines them to 1.
set(QVL_EXPAT_SOURCE ${CMAKE_BINARY_DIR}/windows-libs-build/expat-source)
file(COPY ${QVL_WINDOWS_SOURCES}/expat/expat/ DESTINATION ${QVL_EXPAT_SOURCE})
file(READ ${QVL_EXPAT_SOURCE}/expat_config.h.cmake QVL_EXPAT_CONFIG)
string(REGEX REPLACE "#cmakedefine (XML_DTD|XML_NS)\n" "#cmakedefine \\1 1\n" QVL_EXPAT_CONFIG "${QVL_EXPAT_CONFIG}")
file(WRITE ${QVL_EXPAT_SOURCE}/expat_config.h.cmake "${QVL_EXPAT_CONFIG}")
# A library built by its own CMake file from `source`, in the tree
# windows-libs-build/`dir`, installed as the static library lib/`archive`
# and known as the target `alias` (the Linux tree's pkg-config name), with
# the definitions and libraries a user of it needs; the arguments after
# them are its own build options.
function(qvl_windows_library name source dir archive alias definitions links)
  ExternalProject_Add(${name}_build
    SOURCE_DIR ${source}
    BINARY_DIR ${CMAKE_BINARY_DIR}/windows-libs-build/${dir}
    INSTALL_DIR ${QVL_WINDOWS_LIBS}
    CMAKE_ARGS ${QVL_WINDOWS_LIB_ARGS} ${ARGN}
    BUILD_BYPRODUCTS ${QVL_WINDOWS_LIBS}/lib/${archive}
    UPDATE_COMMAND "" PATCH_COMMAND ""
    LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION ${QVL_WINDOWS_LIBS}/lib/${archive}
    INTERFACE_INCLUDE_DIRECTORIES ${QVL_WINDOWS_LIBS}/include
    INTERFACE_COMPILE_DEFINITIONS "${definitions}"
    INTERFACE_LINK_LIBRARIES "${links}")
  add_dependencies(${name} ${name}_build)
  add_library(${alias} ALIAS ${name})
endfunction()

qvl_windows_library(qvl_windows_expat ${QVL_EXPAT_SOURCE} expat libexpat.a PkgConfig::EXPAT XML_STATIC ""
  -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF
  -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF)

# libzip with zlib only: no other compression, no encryption.
qvl_windows_library(qvl_windows_zip ${QVL_WINDOWS_SOURCES}/libzip libzip libzip.a PkgConfig::LIBZIP ZIP_STATIC
  "ZLIB::ZLIB;advapi32;bcrypt"
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF
  -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF)

# nlohmann's JSON library is headers only and the same for every target: its
# folder is reached through a link in this tree's include folder, not
# through the machine's /usr/include, whose Linux headers of the libraries
# above must not be seen here.
if(NOT EXISTS ${QVL_WINDOWS_LIBS}/json/nlohmann)
  file(MAKE_DIRECTORY ${QVL_WINDOWS_LIBS}/json)
  file(CREATE_LINK /usr/include/nlohmann ${QVL_WINDOWS_LIBS}/json/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QVL_WINDOWS_LIBS}/json)
