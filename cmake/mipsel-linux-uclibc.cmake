# Cross build for the board's own C library: little-endian 32-bit MIPS on uClibc-ng, with the
# toolchain that scripts/uclibc-toolchain builds (GCC 12, uClibc-ng 1.0.57, soft-float):
#
#   cmake -S . -B build/uclibc -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-uclibc.cmake \
#         -DCAMERA_UCLIBC_TOOLCHAIN=<the folder scripts/uclibc-toolchain printed>
#
# The toolchain's folder holds bin/mipsel-linux-uclibc-{gcc,g++} and the target's root
# (sysroot/) with uClibc-ng, libstdc++, libgcc_s and http_parser in it. When qemu-mipsel is
# found, the test programs run through it with that root (CMAKE_CROSSCOMPILING_EMULATOR), so
# ctest and the test discovery work on the build machine. scripts/test-uclibc does all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(CAMERA_UCLIBC_TOOLCHAIN "" CACHE PATH "Folder of the mipsel uClibc-ng toolchain")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CAMERA_UCLIBC_TOOLCHAIN)
if(NOT CAMERA_UCLIBC_TOOLCHAIN)
  message(FATAL_ERROR "CAMERA_UCLIBC_TOOLCHAIN is not set (scripts/uclibc-toolchain prints it)")
endif()

set(CAMERA_TARGET_TRIPLE mipsel-linux-uclibc)
set(CMAKE_C_COMPILER ${CAMERA_UCLIBC_TOOLCHAIN}/bin/${CAMERA_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CAMERA_UCLIBC_TOOLCHAIN}/bin/${CAMERA_TARGET_TRIPLE}-g++)
set(CAMERA_TARGET_SYSROOT ${CAMERA_UCLIBC_TOOLCHAIN}/sysroot)

# Look for target headers and libraries only in the target's root.
set(CMAKE_FIND_ROOT_PATH ${CAMERA_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# uClibc-ng's loader finds every library of the root in its /lib and /usr/lib, which qemu maps
# to the root (-L). The library path is set to those two only, so that nothing of the build
# machine's own library path reaches the target's loader.
find_program(CAMERA_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
if(CAMERA_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CAMERA_QEMU} -L ${CAMERA_TARGET_SYSROOT}
                                    -E LD_LIBRARY_PATH=/lib:/usr/lib)
endif()
