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

# The man pages: scdoc sources turned into roff, installed compressed as Debian has them (gzip
# -9n: no name or time stamp in the file, so the same page gives the same bytes).
find_program(SCDOC scdoc)
find_program(GZIP gzip)
set(AGGR_MAN_PAGES aggr.1 aggr-link.8)
set(man_outputs)
if(SCDOC AND GZIP)
  foreach(page ${AGGR_MAN_PAGES})
    set(src ${PROJECT_SOURCE_DIR}/man/${page}.scd)
    set(out ${PROJECT_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${out} ${out}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${SCDOC} < ${src} > ${out}
      COMMAND ${GZIP} -9n < ${out} > ${out}.gz
      DEPENDS ${src} VERBATIM)
    list(APPEND man_outputs ${out} ${out}.gz)
  endforeach()
  add_custom_target(aggr_man ALL DEPENDS ${man_outputs})
else()
  message(WARNING "scdoc or gzip not found: the man pages are neither built nor installed")
endif()

# The Debian changelog each package carries, compressed likewise: one entry, this version. Its
# date is SOURCE_DATE_EPOCH's when that is set, as for any reproducible build.
set(AGGR_DEB_RELEASE 1 CACHE STRING "The Debian revision of the packages cpack makes")
set(AGGR_DEB_MAINTAINER "aggr developers <aggr-devel@lists.example.org>"
  CACHE STRING "The Maintainer of the packages cpack makes, a name and a mail address")
string(TIMESTAMP AGGR_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(cmake/changelog.Debian.in ${PROJECT_BINARY_DIR}/changelog.Debian @ONLY)
if(GZIP)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.Debian.gz
    COMMAND ${GZIP} -9n < ${PROJECT_BINARY_DIR}/changelog.Debian
      > ${PROJECT_BINARY_DIR}/changelog.Debian.gz
    DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian VERBATIM)
  add_custom_target(aggr_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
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
  # The systemd unit of the link, written at install time to run the aggr installed beside it
  # (the source names /usr/local/bin/aggr); and the options file it reads, as an example.
  set(AGGR_SYSTEMD_UNIT_DIR lib/systemd/system
    CACHE STRING "Where the systemd unit is installed, relative to the prefix")
  set(unit aggr-link@.service)
  install(CODE "file(READ ${PROJECT_SOURCE_DIR}/contrib/${unit} unit)
    string(REPLACE /usr/local/bin/aggr \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/aggr\"
      unit \"\${unit}\")
    file(WRITE ${PROJECT_BINARY_DIR}/${unit} \"\${unit}\")"
    COMPONENT command)
  install(FILES ${PROJECT_BINARY_DIR}/${unit} DESTINATION ${AGGR_SYSTEMD_UNIT_DIR} COMPONENT command)
  install(FILES contrib/example.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT command)
endif()
if(SCDOC AND GZIP)
  foreach(page ${AGGR_MAN_PAGES})
    string(REGEX REPLACE ".*\\." "" section ${page})
    install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT command)
  endforeach()
endif()
# The Wireshark dissector, where Wireshark looks for system-wide Lua plugins (Debian:
# /usr/lib/<triplet>/wireshark/plugins, which is this default with CMAKE_INSTALL_PREFIX=/usr).
set(AGGR_WIRESHARK_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins
  CACHE STRING "Where the Wireshark Lua plugin is installed, relative to the prefix")
install(FILES wireshark/aggr.lua DESTINATION ${AGGR_WIRESHARK_PLUGIN_DIR} COMPONENT command)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT command)
# The copyright file in Debian's machine-readable form, the licence text taken from LICENSE
# (after its title and notice: lines indented by one space, an empty one written " .").
file(STRINGS LICENSE license_lines)
list(SUBLIST license_lines 4 -1 license_lines)
set(license_text "")
foreach(line IN LISTS license_lines)
  if(line STREQUAL "")
    string(APPEND license_text " .\n")
  else()
    string(APPEND license_text " ${line}\n")
  endif()
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: aggr\n\n"
  "Files: *\n"
  "Copyright: 2026 the aggr developers\n"
  "License: BSD-3-Clause\n${license_text}")

# Each package's copyright and changelog, where Debian keeps them: /usr/share/doc/PACKAGE/.
foreach(component command development)
  if(component STREQUAL command)
    set(package aggr)
  else()
    set(package aggr-dev)
  endif()
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${package})
  install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${doc_dir} COMPONENT ${component})
  install(FILES cmake/lintian-overrides/${component}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component}
    RENAME ${package})
  if(GZIP)
    install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${doc_dir}
      COMPONENT ${component})
  endif()
endforeach()

# cpack -G DEB: two packages as Debian splits them. aggr: the command, the link's unit, man
# pages, completion and dissector; aggr-dev: the static libraries, headers, CMake package and
# pkg-config file.
set(CPACK_PACKAGE_NAME aggr)
set(CPACK_PACKAGE_VENDOR "aggr developers")
set(CPACK_PACKAGE_CONTACT "${AGGR_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${AGGR_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL command development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${AGGR_DEB_RELEASE})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME aggr)
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION net)
set(CPACK_COMPONENT_COMMAND_DESCRIPTION
  "aggregates many small IP packets into one Ethernet frame
The aggr command compresses, decompresses, shows and measures captures of
aggregate frames (Ethernet types 0x9000 and 0x9001 for IPv4, 0x88B5 for IPv6
and other frames), which carry many IP packets each, plainly or with their
headers and payloads compressed.
.
Its link subcommand runs a live aggregating link between two hosts on one
Ethernet segment: IPv4 and IPv6 routed into a tap leave in aggregate frames,
and the peer's frames reach the host's stack. A systemd unit,
aggr-link@.service, runs one link per configuration file.
.
Also included: the man pages, bash completion and a Wireshark dissector.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME aggr-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "aggregate frame codec and receive module (development files)
Static libraries and headers of the codec that packs many IP packets into
one Ethernet frame and unpacks them again, and of the receive module that
takes such frames apart and delivers their packets, with a CMake package
(find_package(aggr)) and a pkg-config file (aggr).")
# The command's shared-library dependencies (the C++ runtime, libsystemd) as dpkg-shlibdeps
# finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
