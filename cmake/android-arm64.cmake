# Device build: Android on 64-bit Arm, with the NDK's own toolchain file. This wrapper pins the ABI,
# the platform level and the C++ runtime, and stops at once with a message naming what is missing
# instead of letting the NDK's file or the first try-compile fail somewhere unrelated.
#
# Needs: ANDROID_NDK (environment or cache) pointing at an installed NDK, and QUORVIX_CDSPRPC_LIB
# naming the device's libcdsprpc.so (copied off the device, e.g. from /vendor/lib64), which the
# library links against. Neither can be fetched by the build.

# The NDK's file is read again for every try-compile, where our cache variables are not set; the
# checks of our own variables run once, in the real project.
get_property(_quorvix_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)

if(NOT ANDROID_NDK AND DEFINED ENV{ANDROID_NDK})
  set(ANDROID_NDK "$ENV{ANDROID_NDK}")
endif()
if(NOT ANDROID_NDK)
  message(FATAL_ERROR
    "android-arm64: ANDROID_NDK is not set. Point it at an installed Android NDK, e.g. "
    "ANDROID_NDK=$HOME/android-ndk cmake --preset android-arm64 -DQUORVIX_CDSPRPC_LIB=/path/to/libcdsprpc.so")
endif()
set(_quorvix_ndk_toolchain "${ANDROID_NDK}/build/cmake/android.toolchain.cmake")
if(NOT EXISTS "${_quorvix_ndk_toolchain}")
  message(FATAL_ERROR
    "android-arm64: the NDK's toolchain file ${_quorvix_ndk_toolchain} does not exist. "
    "ANDROID_NDK (${ANDROID_NDK}) must be the top folder of an NDK.")
endif()

if(NOT _quorvix_in_try_compile)
  if(NOT QUORVIX_CDSPRPC_LIB)
    message(FATAL_ERROR
      "android-arm64: QUORVIX_CDSPRPC_LIB is not set. Copy the device's libcdsprpc.so "
      "(e.g. adb pull /vendor/lib64/libcdsprpc.so) and pass -DQUORVIX_CDSPRPC_LIB=<that file>.")
  endif()
  if(NOT EXISTS "${QUORVIX_CDSPRPC_LIB}")
    message(FATAL_ERROR
      "android-arm64: QUORVIX_CDSPRPC_LIB names ${QUORVIX_CDSPRPC_LIB}, which does not exist.")
  endif()
endif()

# The top-level CMakeLists.txt reads this file once before project() for the checks above alone:
# inside project() a fatal error here does not stop CMake at once, and what it adds after ours (no
# build program, no compilers) is false.
if(QUORVIX_TOOLCHAIN_CHECKS_ONLY)
  return()
endif()

set(ANDROID_ABI arm64-v8a)
# Android 10: the oldest platform the library is built for; a higher level may be passed in.
if(NOT ANDROID_PLATFORM)
  set(ANDROID_PLATFORM android-29)
endif()
# The C++ runtime goes inside libquorvix_cdsp.so: the camera process that loads it may bring its
# own, and two shared copies in one process do not mix.
set(ANDROID_STL c++_static)

include("${_quorvix_ndk_toolchain}")

# The try-compile projects get the same NDK, so they need not find it again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ANDROID_NDK ANDROID_PLATFORM)
