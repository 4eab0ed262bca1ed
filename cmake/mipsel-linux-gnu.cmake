# Cross build for the board's little-endian 32-bit MIPS with Debian's mipsel-linux-gnu
# toolchain (g++-mipsel-linux-gnu):
#
#   cmake -S . -B build/mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
#         -DCAMERA_TARGET_DEPS=<dir>
#
# CAMERA_TARGET_DEPS is a folder with target packages unpacked into it (dpkg-deb -x), e.g. the
# mipsel http_parser headers and libraries; scripts/test-mipsel prepares one. (The package
# libhttp-parser-dev:mipsel is not co-installable with the build machine's own
# libhttp-parser-dev, so it is unpacked rather than installed.) When qemu-mipsel is found, the
# test programs run through it (CMAKE_CROSSCOMPILING_EMULATOR), so ctest and the test
# discovery work on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CAMERA_TARGET_TRIPLE mipsel-linux-gnu)
set(CMAKE_C_COMPILER ${CAMERA_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CAMERA_TARGET_TRIPLE}-g++)

# The toolchain's own sysroot; the compiler finds its headers and libraries without help.
set(CAMERA_TARGET_SYSROOT /usr/${CAMERA_TARGET_TRIPLE})

set(CAMERA_TARGET_DEPS "" CACHE PATH "Folder with unpacked target packages (usr/include, usr/lib)")
# Try-compile projects see the same variable.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CAMERA_TARGET_DEPS)

# Look for target headers and libraries only below these roots, never in the build machine's
# /usr/include or /usr/lib/x86_64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH ${CAMERA_TARGET_SYSROOT})
if(CAMERA_TARGET_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${CAMERA_TARGET_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(CAMERA_TARGET_DEPS)
  # The dynamic linker of the link step follows the unpacked libraries' dependencies here.
  set(CMAKE_EXE_LINKER_FLAGS_INIT
      "-Wl,-rpath-link,${CAMERA_TARGET_DEPS}/usr/lib/${CAMERA_TARGET_TRIPLE}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT
      "-Wl,-rpath-link,${CAMERA_TARGET_DEPS}/usr/lib/${CAMERA_TARGET_TRIPLE}")
endif()

# Run target programs (tests, test discovery) under user-mode emulation. The emulator loads the
# target's dynamic linker from the toolchain's sysroot; the library path keeps every C library
# part there too (a build machine that also has libc6:mipsel installed would otherwise mix the
# two builds of it through the multiarch folder, which crashes at start).
find_program(CAMERA_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
if(CAMERA_QEMU)
  set(camera_target_libpath ${CAMERA_TARGET_SYSROOT}/lib)
  if(CAMERA_TARGET_DEPS)
    string(APPEND camera_target_libpath ":${CAMERA_TARGET_DEPS}/usr/lib/${CAMERA_TARGET_TRIPLE}")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CAMERA_QEMU} -L ${CAMERA_TARGET_SYSROOT}
                                    -E LD_LIBRARY_PATH=${camera_target_libpath})
endif()
