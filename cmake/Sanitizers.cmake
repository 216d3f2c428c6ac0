# Sanitizer and fuzzing builds, each in a build tree of its own:
#   QVL_SANITIZE  everything built with AddressSanitizer and
#                 UndefinedBehaviorSanitizer; the first finding stops the run.
#   QVL_FUZZ      also the libFuzzer programs of fuzz/ (clang only), with all
#                 code instrumented for coverage; implies QVL_SANITIZE.
# scripts/sanitize.sh and scripts/fuzz-short.sh configure such trees.
option(QVL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QVL_FUZZ "Build the libFuzzer targets (clang); implies QVL_SANITIZE" OFF)

if(QVL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QVL_FUZZ needs clang's libFuzzer; configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  set(QVL_SANITIZE ON CACHE BOOL "" FORCE)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(QVL_SANITIZE)
  set(QVL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_options(${QVL_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${QVL_SANITIZER_FLAGS})
endif()

# A shared library built with sanitizers takes their runtime from the
# program that loads it, so its sanitizer symbols stay undefined at link time.
function(qvl_allow_sanitizer_runtime target)
  if(QVL_SANITIZE AND NOT WIN32)
    target_link_options(${target} PRIVATE -Wl,-z,undefs)
  endif()
endfunction()
