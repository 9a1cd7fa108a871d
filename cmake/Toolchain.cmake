# Compiler settings shared by every target of the project.

option(ZK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ZK_WERROR "Treat warnings in our code as errors" OFF)
option(ZK_FUZZ "Build the libFuzzer targets (clang only), with every library instrumented" OFF)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(zk_options INTERFACE)
target_compile_options(zk_options INTERFACE -Wall -Wextra)
if(ZK_WERROR)
  target_compile_options(zk_options INTERFACE -Werror)
endif()
# Sources include each other from the top of the tree: #include "foundation/endian.h".
target_include_directories(zk_options INTERFACE ${PROJECT_SOURCE_DIR})

# Relative relocations packed (DT_RELR): the loader applies a program's 9,000 of them from a few KiB
# of table instead of 200 KiB, which every start of a program reads and walks.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" ZK_LINKER_PACKS_RELOCS)
if(ZK_LINKER_PACKS_RELOCS AND NOT ZK_SANITIZE AND NOT ZK_FUZZ)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()

if(ZK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZK_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# zk_split_debug_info(TARGET): the debug sections of a program people run move to TARGET.debug beside
# it, which gdb finds by the link left in the program. A cold start reads the file around each code
# page it touches (the device's read-ahead, up to megabytes); with 50 MB of DWARF behind a 3 MB text,
# most of that read is debug data the run never uses. Sanitizer and fuzzing builds keep theirs in
# place for their reports.
function(zk_split_debug_info target)
  if(CMAKE_OBJCOPY AND CMAKE_BUILD_TYPE MATCHES "Deb" AND NOT ZK_SANITIZE AND NOT ZK_FUZZ)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
              $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()
