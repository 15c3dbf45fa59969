# What `cmake --install` puts in place and what CPack packs from it: the
# updater and the patch maker, the three libraries (shared and static) with
# their headers, pkg-config files and CMake package, for the host build and
# the armhf build alike.
include(CMakePackageConfigHelpers)

set(YOX_LIBRARIES ycore yplatform updt)
set(YOX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/YoxUpdater")

install(TARGETS updater RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}" COMPONENT updater)
install(TARGETS yox-mkpatch RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT updater)

foreach(lib ${YOX_LIBRARIES})
  install(TARGETS ${lib}_shared EXPORT YoxUpdaterTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT libraries NAMELINK_COMPONENT dev)
  install(TARGETS ${lib} EXPORT YoxUpdaterTargets ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
endforeach()
get_property(headers GLOBAL PROPERTY YOX_PUBLIC_HEADERS)
install(FILES ${headers} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/${YOX_INCLUDE_FOLDER}" COMPONENT dev)

# find_package(YoxUpdater): YoxUpdater::ycore, ::yplatform and ::updt (shared;
# ::ycore_static and so on for the archives), with json-c and ICU found
# again as this build found them.
install(EXPORT YoxUpdaterTargets NAMESPACE YoxUpdater:: DESTINATION "${YOX_CMAKE_DIR}" COMPONENT dev)
configure_package_config_file(cmake/YoxUpdaterConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/YoxUpdaterConfig.cmake" INSTALL_DESTINATION "${YOX_CMAKE_DIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/YoxUpdaterConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/YoxUpdaterConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/YoxUpdaterConfigVersion.cmake" DESTINATION "${YOX_CMAKE_DIR}" COMPONENT dev)

# One pkg-config file per library. Its prefix is found from where the file
# lies, so an installed tree works wherever it is put (a DESTDIR, a sysroot).
set(YOX_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH YOX_PC_TO_PREFIX "${CMAKE_INSTALL_PREFIX}/${YOX_PC_DIR}" "${CMAKE_INSTALL_PREFIX}")
set(pc_requires_ycore "icu-uc icu-i18n")
set(pc_requires_yplatform "ycore json-c icu-uc icu-i18n")
set(pc_requires_updt "yplatform ycore")
set(pc_description_ycore "YOX core library: error state, files, string lists, child processes, model settings")
set(pc_description_yplatform "YOX storage, device and service library")
set(pc_description_updt "YOX update driver and flash and boot image engine")
foreach(lib ${YOX_LIBRARIES})
  set(YOX_PC_NAME ${lib})
  set(YOX_PC_REQUIRES "${pc_requires_${lib}}")
  set(YOX_PC_DESCRIPTION "${pc_description_${lib}}")
  configure_file(cmake/yox.pc.in "${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${lib}.pc" @ONLY)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${lib}.pc" DESTINATION "${YOX_PC_DIR}" COMPONENT dev)
endforeach()

# ---- Debian packages (cpack -G DEB in the build folder) ----

# The Debian package that holds a file the build used.
function(yox_deb_package_of file out)
  set(${out} "" PARENT_SCOPE)
  get_filename_component(real "${file}" REALPATH)
  foreach(path "${file}" "${real}")
    execute_process(COMMAND dpkg-query -S "${path}" OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND owner MATCHES "^([a-z0-9][a-z0-9+.-]*)[:,]")
      set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME yox-updater)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "YOX")
set(CPACK_PACKAGE_CONTACT "YOX updater team <updater@yox.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL updater libraries dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME yox-updater)
set(CPACK_DEBIAN_UPDATER_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_UPDATER_DESCRIPTION "YOX device updater and patch maker
 updater installs a new system version on a YOX device from a patch
 directory; yox-mkpatch makes such a patch from a folder of input files.")
set(YOX_LIB_PACKAGE "libyox-updater${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME "${YOX_LIB_PACKAGE}")
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBRARIES_DESCRIPTION "YOX updater libraries
 The core (ycore), storage, device and service (yplatform) and update
 (updt) libraries, shared.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libyox-updater-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "YOX updater libraries: development files
 Headers, static libraries, pkg-config files (ycore, yplatform, updt) and
 the CMake package YoxUpdater.")

# The programs' and libraries' dependencies on json-c, ICU, zlib and the C
# and C++ runtimes come from dpkg-shlibdeps; the libraries find each other
# in their own package, which declares them in its shlibs file.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# A later release of the same SONAME serves programs built against this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
string(REGEX REPLACE "^/" "" CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS}")
# The -dev package's: the library package of the same version, and the
# packages that hold the json-c and ICU headers this build compiled with
# (the pkg-config files and the CMake package require them).
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS libraries)
find_file(YOX_JSONC_HEADER json.h PATHS ${JSONC_INCLUDE_DIRS} NO_DEFAULT_PATH)
find_file(YOX_ICU_HEADER unicode/ucol.h PATHS ${ICU_INCLUDE_DIRS} NO_DEFAULT_PATH)
set(dev_depends)
foreach(header "${YOX_JSONC_HEADER}" "${YOX_ICU_HEADER}")
  yox_deb_package_of("${header}" pkg)
  if(pkg)
    list(APPEND dev_depends "${pkg}")
  endif()
endforeach()
list(JOIN dev_depends ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS)

# A cross build packs for its target: the architecture from the toolchain's
# triplet, and dpkg-shlibdeps reads the target's libraries and their
# packages (the multiarch ones installed beside the host's).
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t "${CMAKE_LIBRARY_ARCHITECTURE}"
    OUTPUT_VARIABLE YOX_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${YOX_DEB_ARCH}")
  set(YOX_DEB_GNU_TYPE "${CMAKE_LIBRARY_ARCHITECTURE}")
  configure_file(cmake/cpack-cross.cmake.in "${CMAKE_CURRENT_BINARY_DIR}/cpack-cross.cmake" @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/cpack-cross.cmake")
endif()

include(CPack)
