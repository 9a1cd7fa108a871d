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
