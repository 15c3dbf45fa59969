# Log lines and error records name a source file relative to its library's
# root ("list_get.cpp", "boot/boot_lock.cpp"), never a build path.
function(yox_strip_file_prefix target dir)
  target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${dir}/=")
endfunction()

# The .cpp files of a directory tree, less its folders that hold a
# CMakeLists.txt of their own (another target's).
function(yox_tree_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  file(GLOB_RECURSE subdirs CONFIGURE_DEPENDS "${dir}/*/CMakeLists.txt")
  foreach(sub IN LISTS subdirs)
    get_filename_component(sub "${sub}" DIRECTORY)
    list(FILTER srcs EXCLUDE REGEX "^${sub}/")
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# Sources of a directory tree, less the ones named; a tree whose routines
# have not landed yet still gives a library that links.
function(yox_sources out dir)
  yox_tree_sources(srcs "${dir}")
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

# Objects of a library: position-independent, and hidden but for what the
# public headers declare (YLIBC_API_BEGIN), so that the shared libraries
# export their C interface and no internal C++ name. The tests link the
# archives, where hidden objects link as any other.
function(yox_library_objects target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  yox_strip_file_prefix(${target} "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# yox_library(name [source-to-leave-out ...]): one set of position-independent
# objects in two libraries: the static `name`, which the tree's programs and
# tests link as the device's programs do, and the shared `name_shared`
# (lib<name>.so.<major>). Both are installed, with the public headers of
# include/ under one folder of the project's.
function(yox_library name)
  yox_sources(srcs "${CMAKE_CURRENT_SOURCE_DIR}" ${ARGN})
  add_library(${name}_objects OBJECT ${srcs})
  yox_library_objects(${name}_objects)
  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objects>)
  add_library(${name}_shared SHARED $<TARGET_OBJECTS:${name}_objects>)
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${name}_static)
  # No build-tree RUNPATH: the install would remove it after the link, whose
  # build id would still tell the build folder (packages not reproducible).
  set_target_properties(${name}_shared PROPERTIES OUTPUT_NAME ${name} EXPORT_NAME ${name}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} BUILD_WITH_INSTALL_RPATH ON)
  # A shared library that leaves a symbol to its user would only fail in
  # the user's link; the sanitizers' runtime is such a symbol by design.
  if(NOT YOX_SANITIZE)
    target_link_options(${name}_shared PRIVATE "LINKER:--no-undefined")
  endif()
  target_link_options(${name}_shared PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/shared-exports.map")
  set_property(TARGET ${name}_shared APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/shared-exports.map")
  foreach(t ${name}_objects ${name} ${name}_shared)
    target_include_directories(${t} PUBLIC
      "$<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>"
      "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${YOX_INCLUDE_FOLDER}>")
  endforeach()
  file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/include/*.h")
  set_property(GLOBAL APPEND PROPERTY YOX_PUBLIC_HEADERS ${headers})
endfunction()

# yox_library_link(name [PUBLIC dep...] [INTERNAL dep...]): PUBLIC
# dependencies go to both libraries, the project's own libraries among them
# in the same kind (static with static, shared with shared); INTERNAL ones
# (private headers) only to the compilation of the objects; the core
# library's hidden helpers go into the shared library that uses them.
function(yox_library_link name)
  cmake_parse_arguments(arg "" "" "PUBLIC;INTERNAL" ${ARGN})
  set(shared_deps)
  foreach(dep ${arg_PUBLIC})
    if(TARGET ${dep}_shared)
      list(APPEND shared_deps ${dep}_shared)
    else()
      list(APPEND shared_deps ${dep})
    endif()
  endforeach()
  target_link_libraries(${name}_objects PUBLIC ${arg_PUBLIC} PRIVATE ${arg_INTERNAL})
  target_link_libraries(${name} PUBLIC ${arg_PUBLIC})
  target_link_libraries(${name}_shared PUBLIC ${shared_deps})
  if(ycore_internal IN_LIST arg_INTERNAL)
    target_sources(${name}_shared PRIVATE $<TARGET_OBJECTS:ycore_helpers>)
  endif()
endfunction()

# One gtest program per test directory (helpers under support/ are linked
# in); every case is its own ctest entry, so each runs in a fresh process.
function(yox_test_dir name)
  yox_tree_sources(srcs "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARGN} yox_testbed GTest::gtest GTest::gtest_main)
  yox_strip_file_prefix(${name} "${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT ${YOX_TEST_TIMEOUT} PROPERTIES TIMEOUT ${YOX_TEST_TIMEOUT})
endfunction()
