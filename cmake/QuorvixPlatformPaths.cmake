# Where the library loads the QNN System library from, compiled into the loader as
# QUORVIX_SYSTEM_LIB_PATH.
#
# A device build loads the platform's copy from its fixed place, /odm/lib64/libQnnSystem.so. A host
# build loads the emulator's, at a path relative to the folder of the object the loader is linked
# into (libquorvix_cdsp.so in lib/, a test program in bin/), which the loader resolves at run time.
# A build tree and an install prefix have the same layout, so the one path holds in both, wherever
# they are and whichever folder they were configured in. A non-empty QUORVIX_SYSTEM_LIB_PATH replaces
# the choice: an absolute path is loaded as it is; a relative one (host builds only) is resolved in
# the same way.
#
# Sets QUORVIX_SYSTEM_LIB_DEFINITIONS, the loader's compile definitions in this build, and
# QUORVIX_SYSTEM_LIB_FILE, the absolute file a program of this build tree loads (for the tests).

set(QUORVIX_DEVICE_SYSTEM_LIB_PATH /odm/lib64/libQnnSystem.so)
# What a device build compiles in (Android.bp carries the same).
set(QUORVIX_DEVICE_SYSTEM_LIB_DEFINITIONS QUORVIX_SYSTEM_LIB_PATH="${QUORVIX_DEVICE_SYSTEM_LIB_PATH}")

# Build trees configured by an older CMakePresets.json carry that file's value in their cache: the
# emulator's library inside this source tree's build/<preset>/emu, which a build elsewhere must not
# load and which this layout no longer writes. It is dropped, as if never given.
if(QUORVIX_SYSTEM_LIB_PATH MATCHES "^${CMAKE_SOURCE_DIR}/build/[^/]+/emu/libQnnSystem\\.so$")
  message(STATUS "QUORVIX_SYSTEM_LIB_PATH=${QUORVIX_SYSTEM_LIB_PATH} came from an older preset; "
                 "using the emulator's library of this build tree instead")
  set_property(CACHE QUORVIX_SYSTEM_LIB_PATH PROPERTY VALUE "")
endif()

set(_system_lib "${QUORVIX_SYSTEM_LIB_PATH}")
if(NOT QUORVIX_BUILD_EMULATOR)
  if(_system_lib STREQUAL "")
    set(_system_lib ${QUORVIX_DEVICE_SYSTEM_LIB_PATH})
  elseif(NOT IS_ABSOLUTE "${_system_lib}")
    message(FATAL_ERROR "QUORVIX_SYSTEM_LIB_PATH=${_system_lib} is relative; a device build loads "
                        "the System library from an absolute path (default "
                        "${QUORVIX_DEVICE_SYSTEM_LIB_PATH}). Give an absolute path or leave it empty.")
  endif()
elseif(_system_lib STREQUAL "")
  file(RELATIVE_PATH _system_lib ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} ${QUORVIX_EMU_DIR}/libQnnSystem.so)
endif()

set(QUORVIX_SYSTEM_LIB_DEFINITIONS QUORVIX_SYSTEM_LIB_PATH="${_system_lib}")
if(IS_ABSOLUTE "${_system_lib}")
  set(QUORVIX_SYSTEM_LIB_FILE "${_system_lib}")
else()
  list(APPEND QUORVIX_SYSTEM_LIB_DEFINITIONS QUORVIX_SYSTEM_LIB_FROM_OWN_FOLDER=1)
  get_filename_component(QUORVIX_SYSTEM_LIB_FILE "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${_system_lib}"
                         ABSOLUTE)
endif()
message(STATUS "QNN System library: ${_system_lib}")
unset(_system_lib)
