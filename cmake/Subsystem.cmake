# zk_library(NAME FOLDER [SHARED|OBJECT] DEPS ...): a library of every .cpp in a folder (not recursive);
# an OBJECT library's objects go into the library that links it.
# zk_tests(NAME FOLDER DEPS ...): one GoogleTest program of every .cpp in a test folder, registered with CTest.
# Globbing keeps each subsystem's list of files in its folder, so adding a file needs no CMake edit.

function(zk_library name folder)
  cmake_parse_arguments(ARG "SHARED;OBJECT" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.c)
  if(ARG_SHARED)
    add_library(${name} SHARED ${sources})
  elseif(ARG_OBJECT)
    add_library(${name} OBJECT ${sources})
  else()
    add_library(${name} STATIC ${sources})
  endif()
  target_link_libraries(${name} PUBLIC zk_options ${ARG_DEPS})
endfunction()

function(zk_tests name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE zk_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Where tests find the tools beside them and the source tree (fixtures made from text sources).
  target_compile_definitions(${name} PRIVATE ZK_TEST_BIN="${CMAKE_BINARY_DIR}/bin"
                                             ZK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             ZK_BUILD_DIR="${CMAKE_BINARY_DIR}")
  # One variable only: discovered tests split a list of them into separate properties. The
  # system's own programs come first on the PATH: a version manager's shim in front of python3
  # starts a shell for every call, and the NetWare tests call the builder for every cut.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
               ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:/usr/bin")
endfunction()
