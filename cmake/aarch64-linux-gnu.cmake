# Cross-build for 64-bit Arm Linux with Debian's aarch64-linux-gnu toolchain. The arm64 libraries
# the build links (Android's liblog, GoogleTest, libstdc++) come from Debian multiarch packages,
# which scripts/setup.sh installs. Test programs, and anything the build runs, go through
# qemu-aarch64, so the same suite runs on the library's real architecture.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch: find_library and find_package look in /usr/lib/aarch64-linux-gnu first, and
# QuorvixLiblog picks the arm64 liblog from /usr/lib/aarch64-linux-gnu/android. Without it CMake
# would happily take the x86-64 copies and the link would fail much later.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# -L: the arm64 loader, libc and libstdc++ of the cross toolchain. LD_LIBRARY_PATH: the multiarch
# directories, where the arm64 liblog and the rest of Debian's arm64 packages live. CTest, test
# discovery and custom commands that run a built program all prepend this.
find_program(QUORVIX_QEMU_AARCH64 qemu-aarch64)
if(NOT QUORVIX_QEMU_AARCH64)
  set(QUORVIX_QEMU_AARCH64 qemu-aarch64)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${QUORVIX_QEMU_AARCH64} -L /usr/aarch64-linux-gnu
    -E LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu:/usr/lib/aarch64-linux-gnu/android)
