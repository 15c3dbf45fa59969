# Log lines and error records name a source file relative to its library's
# root ("list_get.cpp", "boot/boot_lock.cpp"), never a build path.
function(yox_strip_file_prefix target dir)
  target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${dir}/=")
endfunction()

# Sources of a directory tree, less the ones named; a tree whose routines
# have not landed yet still gives a library that links.
function(yox_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "^${dir}/(.*/)?(include|support)/")
  foreach(skip ${ARGN})
    list(REMOVE_ITEM srcs "${dir}/${skip}")
  endforeach()
  if(NOT srcs)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${out}_empty.cpp")
    file(WRITE "${stub}" "")
    set(srcs "${stub}")
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# yox_library(name [source-to-leave-out ...])
function(yox_library name)
  yox_sources(srcs "${CMAKE_CURRENT_SOURCE_DIR}" ${ARGN})
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  yox_strip_file_prefix(${name} "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# One gtest program per test directory (helpers under support/ are linked
# in); every case is its own ctest entry, so each runs in a fresh process.
function(yox_test_dir name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARGN} yox_testbed GTest::gtest GTest::gtest_main)
  yox_strip_file_prefix(${name} "${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
