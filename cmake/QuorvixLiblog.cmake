# Android's liblog: the NDK's on a device, Debian's android-liblog-dev build on Linux hosts.
# Defines the imported target quorvix::liblog.
if(ANDROID)
  find_library(QUORVIX_LIBLOG log REQUIRED)
  add_library(quorvix::liblog INTERFACE IMPORTED)
  target_link_libraries(quorvix::liblog INTERFACE ${QUORVIX_LIBLOG})
else()
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(_liblog_dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
  endif()
  find_library(QUORVIX_LIBLOG NAMES log PATHS ${_liblog_dir} NO_DEFAULT_PATH)
  find_path(QUORVIX_LIBLOG_INCLUDE android/log.h PATHS /usr/include/android NO_DEFAULT_PATH)
  if(NOT QUORVIX_LIBLOG OR NOT QUORVIX_LIBLOG_INCLUDE)
    message(FATAL_ERROR "Android's liblog was not found (looked in ${_liblog_dir}). "
                        "Run scripts/setup.sh, which installs Debian's android-liblog-dev.")
  endif()
  add_library(quorvix::liblog SHARED IMPORTED)
  set_target_properties(quorvix::liblog PROPERTIES
    IMPORTED_LOCATION ${QUORVIX_LIBLOG}
    INTERFACE_INCLUDE_DIRECTORIES ${QUORVIX_LIBLOG_INCLUDE})
endif()
