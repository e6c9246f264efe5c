# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu; the
# tests run under qemu-user. Target libraries come from /usr/aarch64-linux-gnu,
# from Debian's multiarch arm64 packages where installed, and from
# VRJ_AARCH64_PREFIX: a folder holding arm64 packages unpacked with
# dpkg-deb -x (./test.sh makes one for GoogleTest and libjpeg).
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# try_compile projects read this file again; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VRJ_AARCH64_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
if(VRJ_AARCH64_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VRJ_AARCH64_PREFIX})
  # Multiarch headers (libjpeg's jconfig.h) sit below include/aarch64-linux-gnu.
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${VRJ_AARCH64_PREFIX}/usr/include/aarch64-linux-gnu)
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${VRJ_AARCH64_PREFIX}/usr/include/aarch64-linux-gnu)
endif()
# Debian's multiarch arm64 packages install into /usr/lib/aarch64-linux-gnu.
list(APPEND CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and GoogleTest's test discovery run the target binaries through this.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
