# What `cmake --install` puts in place, and the packages' build (debian/)
# takes from it: the updater and the patch maker, the three libraries
# (shared and static) with their headers, pkg-config files and CMake
# package, for the host build and the armhf build alike.
include(CMakePackageConfigHelpers)

set(YOX_LIBRARIES ycore yplatform updt)
set(YOX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/YoxUpdater")

install(TARGETS updater RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}" COMPONENT updater)
install(TARGETS yox-mkpatch RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT updater)

# The device's updater, where a patch maker of any architecture finds it
# (package yox-updater-device): installed by a build for the device only.
set(YOX_DEVICE_UPDATER_DIR "${CMAKE_INSTALL_PREFIX}/lib/arm-linux-gnueabihf/yox-updater" CACHE PATH
  "Folder of the device's (armhf) updater that yox-mkpatch copies into a patch")
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  install(TARGETS updater RUNTIME DESTINATION "${YOX_DEVICE_UPDATER_DIR}" COMPONENT device)
endif()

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
