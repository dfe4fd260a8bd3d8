# Install rules, the CMake package QuorvixCdsp, the pkg-config file and the archive (cpack).
#
#   lib/libquorvix_cdsp.so                     SONAME libquorvix_cdsp.so
#   include/quorvix_cdsp.h
#   lib/cmake/QuorvixCdsp/                     config, targets, version (same major version)
#   lib/pkgconfig/quorvix-cdsp.pc
#   share/doc/quorvix-cdsp/                    integration.md, the emulator's emulator.md and the
#                                              example-project/ the guide links to
# and in a host package, so that a pipeline can be developed on a host against the install:
#   include/quorvix_rpcmem.h                   the emulator's rpcmem_alloc, rpcmem_free, rpcmem_to_fd
#   lib/quorvix-emu/                           libcdsprpc.so, libquorvix_skel.so, libQnnSystem.so
#   bin/quorvix-run, bin/quorvix-ctx
#   share/quorvix/models/demo.ctx
#
# The names are fixed rather than taken from GNUInstallDirs: outside builds rely on them, and the
# build tree has the same layout, which is what lets a host library find the emulator's System
# library, and quorvix-run the library and the model, from their own location in either. Every
# installed object finds the project's libraries through an $ORIGIN-relative RUNPATH, so a prefix
# works wherever it is moved as a whole.
include(CMakePackageConfigHelpers)

if(QUORVIX_BUILD_EMULATOR)
  set(QUORVIX_PACKAGE_PLATFORM host)
else()
  set(QUORVIX_PACKAGE_PLATFORM device)
endif()
set(_cmake_dir lib/cmake/QuorvixCdsp)

set_target_properties(quorvix_cdsp PROPERTIES EXPORT_NAME cdsp)
install(TARGETS quorvix_cdsp EXPORT QuorvixCdspTargets LIBRARY DESTINATION lib)
install(FILES ${PROJECT_SOURCE_DIR}/include/quorvix_cdsp.h DESTINATION include)

# The guide goes with the pages and the example it links to, its links rewritten from the source
# tree's places to the installed ones: the header in the prefix's include/, the emulator's page
# and the example project beside the guide. A link that shows its path shows the installed one.
set(_doc_dir share/doc/quorvix-cdsp)
file(READ ${PROJECT_SOURCE_DIR}/docs/integration.md _guide)
foreach(_link IN ITEMS "../include/|../../../include/" "../emulator/README.md|emulator.md"
                       "../tests/consumer/project|example-project")
  string(REPLACE "|" ";" _link "${_link}")
  list(GET _link 0 _from)
  list(GET _link 1 _to)
  string(REPLACE "../" "" _from_text "${_from}")
  string(REPLACE "[${_from_text}](${_from}" "[${_to}](${_to}" _guide "${_guide}")
  string(REPLACE "](${_from}" "](${_to}" _guide "${_guide}")
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/doc/integration.md "${_guide}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/integration.md)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/integration.md DESTINATION ${_doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/emulator/README.md DESTINATION ${_doc_dir} RENAME emulator.md)
install(FILES ${PROJECT_SOURCE_DIR}/tests/consumer/project/CMakeLists.txt
              ${PROJECT_SOURCE_DIR}/tests/consumer/project/imaging_host.c
        DESTINATION ${_doc_dir}/example-project)
unset(_guide)

if(QUORVIX_PACKAGE_PLATFORM STREQUAL "host")
  set_target_properties(quorvix_cdsp PROPERTIES INSTALL_RPATH "$ORIGIN/${QUORVIX_EMU_SUBDIR}")
  # Exported too: Quorvix::cdsp links it, as a device package links the device's.
  install(TARGETS cdsprpc EXPORT QuorvixCdspTargets LIBRARY DESTINATION lib/${QUORVIX_EMU_SUBDIR})
  install(TARGETS QnnSystem quorvix_skel LIBRARY DESTINATION lib/${QUORVIX_EMU_SUBDIR})
  # The emulator's rpcmem calls, for the caller's frame buffers; a device build includes the
  # platform's header instead.
  install(FILES ${PROJECT_SOURCE_DIR}/include/quorvix_rpcmem.h DESTINATION include)
  if(TARGET quorvix-run)
    set_target_properties(quorvix-run PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/${QUORVIX_EMU_SUBDIR}")
    install(TARGETS quorvix-run quorvix-ctx RUNTIME DESTINATION bin)
    install(FILES ${QUORVIX_DEMO_CTX} DESTINATION share/quorvix/models)
  endif()
  set(QUORVIX_PC_PLATFORM_LIBS "-L\${libdir}/${QUORVIX_EMU_SUBDIR} -lcdsprpc")
else()
  # The device's libcdsprpc.so, found on the consumer's library path.
  set(QUORVIX_PC_PLATFORM_LIBS "-lcdsprpc")
endif()

install(EXPORT QuorvixCdspTargets NAMESPACE Quorvix:: DESTINATION ${_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorvixCdspConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvixCdspConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuorvixCdspConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuorvixCdspConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/QuorvixCdspConfigVersion.cmake
        DESTINATION ${_cmake_dir})

configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvix-cdsp.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quorvix-cdsp.pc
               @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvix-cdsp.pc DESTINATION lib/pkgconfig)

# The archive: `cmake --build <dir> --target package` (or cpack in <dir>) writes
# quorvix-cdsp-<version>-<host|device>-<processor>.tar.gz into <dir>.
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME quorvix-cdsp)
set(CPACK_PACKAGE_VENDOR Quorvix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "libquorvix_cdsp.so, the application-processor half of the Quorvix image algorithm")
set(CPACK_PACKAGE_FILE_NAME
    ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${QUORVIX_PACKAGE_PLATFORM}-${CMAKE_SYSTEM_PROCESSOR})
include(CPack)
unset(_cmake_dir)
unset(_doc_dir)
