# SPDX-License-Identifier: BSD-3-Clause
# What `cmake --install` puts where, the CMake package and pkg-config file for consumers of the
# libraries, the man pages, and the .deb that cpack makes of it all.
include(CMakePackageConfigHelpers)

set(AGGR_LIBRARIES aggr_platform aggr_codec aggr_receive)
foreach(lib ${AGGR_LIBRARIES})
  string(REPLACE "aggr_" "" short ${lib})
  # Consumers know the libraries as aggr::codec, aggr::receive, aggr::platform, whether they
  # found the installed package or added this tree with add_subdirectory.
  add_library(aggr::${short} ALIAS ${lib})
  # Static libraries that a consumer may link into a shared library of its own.
  set_target_properties(${lib} PROPERTIES EXPORT_NAME ${short} POSITION_INDEPENDENT_CODE ON)
endforeach()

# The man pages: scdoc sources turned into roff.
find_program(SCDOC scdoc)
set(AGGR_MAN_PAGES aggr.1 aggr-link.8)
set(man_outputs)
if(SCDOC)
  foreach(page ${AGGR_MAN_PAGES})
    set(src ${PROJECT_SOURCE_DIR}/man/${page}.scd)
    set(out ${PROJECT_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${SCDOC} < ${src} > ${out}
      DEPENDS ${src} VERBATIM)
    list(APPEND man_outputs ${out})
  endforeach()
  add_custom_target(aggr_man ALL DEPENDS ${man_outputs})
else()
  message(WARNING "scdoc not found: the man pages are neither built nor installed")
endif()

if(NOT AGGR_INSTALL)
  return()
endif()

set(AGGR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/aggr)

install(TARGETS ${AGGR_LIBRARIES} EXPORT aggr-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# The headers keep the tree's form (include/aggr/codec/record.hpp includes
# "platform/skbuff.hpp"), and include/aggr/{codec,receive,platform}.hpp forward to them.
install(DIRECTORY codec platform
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/aggr
  COMPONENT development FILES_MATCHING PATTERN "*.hpp")
install(FILES receive/module.hpp receive/counters.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/aggr/receive COMPONENT development)
install(DIRECTORY include/aggr DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# The CMake package: find_package(aggr CONFIG) gives aggr::codec, aggr::receive, aggr::platform.
install(EXPORT aggr-targets NAMESPACE aggr:: DESTINATION ${AGGR_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(cmake/aggr-config.cmake.in
  ${PROJECT_BINARY_DIR}/aggr-config.cmake INSTALL_DESTINATION ${AGGR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/aggr-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/aggr-config.cmake ${PROJECT_BINARY_DIR}/aggr-config-version.cmake
  DESTINATION ${AGGR_CMAKE_DIR} COMPONENT development)

# pkg-config: one module, aggr, for all three libraries.
# Its prefix is the one installed to (cmake --install --prefix, or /usr in the .deb), so the
# file is written at install time from a template that has everything else filled in.
set(AGGR_PC_PREFIX "@AGGR_PC_PREFIX@")
configure_file(cmake/aggr.pc.in ${PROJECT_BINARY_DIR}/aggr.pc.in @ONLY)
install(CODE "set(AGGR_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(${PROJECT_BINARY_DIR}/aggr.pc.in ${PROJECT_BINARY_DIR}/aggr.pc @ONLY)"
  COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/aggr.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

if(TARGET aggr)
  install(TARGETS aggr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT command)
  install(FILES contrib/completion/aggr
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT command)
endif()
if(SCDOC)
  foreach(page ${AGGR_MAN_PAGES})
    string(REGEX REPLACE ".*\\." "" section ${page})
    install(FILES ${PROJECT_BINARY_DIR}/man/${page}
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT command)
  endforeach()
endif()
# The Wireshark dissector, where Wireshark looks for system-wide Lua plugins (Debian:
# /usr/lib/<triplet>/wireshark/plugins, which is this default with CMAKE_INSTALL_PREFIX=/usr).
set(AGGR_WIRESHARK_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins
  CACHE STRING "Where the Wireshark Lua plugin is installed, relative to the prefix")
install(FILES wireshark/aggr.lua DESTINATION ${AGGR_WIRESHARK_PLUGIN_DIR} COMPONENT command)
install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT command)

# cpack -G DEB: one package with the command and the development files.
set(CPACK_PACKAGE_NAME aggr)
set(CPACK_PACKAGE_VENDOR "aggr developers")
set(CPACK_PACKAGE_CONTACT "aggr developers <aggr@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The command's shared-library dependencies (libpcap, the C++ runtime) as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
