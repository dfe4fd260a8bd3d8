# Cross-build for 64-bit Arm Linux with Debian's aarch64-linux-gnu toolchain. The arm64 libraries
# the build links (Android's liblog, GoogleTest, libstdc++) come from Debian multiarch packages,
# which scripts/setup.sh installs. Test programs, and anything the build runs, go through
# qemu-aarch64, so the same suite runs on the library's real architecture.
#
# qemu-user cannot start a foreign program from inside one (execve of an arm64 file fails with
# ENOEXEC unless binfmt_misc is set up, which a container cannot do). Tests that re-run themselves,
# such as GoogleTest's "threadsafe" death tests, must fork instead; the arm64 test preset sets
# GTEST_DEATH_TEST_STYLE=fast for that.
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

# The programs run on Debian's multiarch arm64 loader and libraries (libc6:arm64, libstdc++6:arm64,
# android-liblog:arm64), which live at their usual paths, so qemu needs no -L prefix. The cross
# toolchain's own copies under /usr/aarch64-linux-gnu are for linking only: run under qemu with them
# (-L /usr/aarch64-linux-gnu), every program that starts a thread spins forever in pthread_create
# (seen with Debian 12's qemu-user 7.2).
# CTest, test discovery and custom commands that run a built program all prepend this.
if(NOT EXISTS /lib/ld-linux-aarch64.so.1)
  message(FATAL_ERROR "The arm64 loader /lib/ld-linux-aarch64.so.1 is missing: run scripts/setup.sh, "
                      "which installs Debian's arm64 multiarch libc6 and libstdc++6.")
endif()
find_program(QUORVIX_QEMU_AARCH64 qemu-aarch64)
if(NOT QUORVIX_QEMU_AARCH64)
  set(QUORVIX_QEMU_AARCH64 qemu-aarch64)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${QUORVIX_QEMU_AARCH64}
    -E LD_LIBRARY_PATH=/usr/lib/aarch64-linux-gnu:/usr/lib/aarch64-linux-gnu/android)
