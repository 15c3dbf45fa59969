# Cross build for the device: 32-bit ARM, hard-float, with json-c, ICU and
# GoogleTest from Debian's armhf multiarch packages. The test programs run
# under qemu-arm, their children being the host's own tools, or natively on
# an ARM kernel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(YOX_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${YOX_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${YOX_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${YOX_ARMHF_TRIPLET})
# GCC notes that passing some structures changed in GCC 7.1; every part of
# the program and its libraries is built by the same compiler, so the notes
# would only bury real diagnostics.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Multiarch keeps the armhf libraries beside the host's under /usr, so the
# search stays in /usr and only the armhf directories may answer.
set(CMAKE_FIND_ROOT_PATH /usr/${YOX_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/include/x86_64-linux-gnu)

# pkg-config must see only the armhf .pc files (Debian ships no
# arm-linux-gnueabihf-pkg-config wrapper).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${YOX_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The emulator takes the armhf loader from /lib, where the multiarch libc6
# put it: with "-L /usr/arm-linux-gnueabihf" it would take the cross
# package's loader beside the multiarch libc, and such a mixed pair crashes
# every forked child.
# A build whose programs run on an ARM kernel (the test command's virtual
# machine) sets YOX_TARGET_EMULATOR to "" and has no emulator at all.
if(NOT DEFINED YOX_TARGET_EMULATOR)
  find_program(YOX_QEMU_ARM qemu-arm REQUIRED)
  # The test bed starts programs of this build through the same emulator.
  set(YOX_TARGET_EMULATOR "${YOX_QEMU_ARM}" CACHE STRING
      "Command line that runs a program of this build (empty: run natively)")
endif()
if(YOX_TARGET_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${YOX_TARGET_EMULATOR})
endif()
