# Install rules, pkg-config files, the CMake package and the Debian package.
include(CMakePackageConfigHelpers)

set(TFTPC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tftpc)

install(TARGETS tftpc tftpc_static tftpc_host EXPORT tftpcTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tftpc_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TFTPC_PUBLIC_HEADERS} ${TFTPC_HOST_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/tftpc.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/tftpc.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${PROJECT_SOURCE_DIR}/completion/tftpc DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

install(EXPORT tftpcTargets NAMESPACE tftpc:: DESTINATION ${TFTPC_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tftpcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tftpcConfig.cmake INSTALL_DESTINATION ${TFTPC_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tftpcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tftpcConfig.cmake ${PROJECT_BINARY_DIR}/tftpcConfigVersion.cmake
  DESTINATION ${TFTPC_CMAKE_DIR})

# The pkg-config files name the prefix the tree is installed under, which is
# known only at install time (cmake --install --prefix, or the package's /usr).
foreach(pc tftpc tftpc-host)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
    set(includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(version \"${PROJECT_VERSION}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/pc/${pc}.pc\" @ONLY)
    file(INSTALL \"${PROJECT_BINARY_DIR}/pc/${pc}.pc\"
      DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")")
endforeach()

# cpack -G DEB: one package with the libraries, the tool, the headers and the
# manual pages; dpkg-shlibdeps works out the dependencies (libc, and the
# tool's Nettle), and cmake/deb/ holds what Debian's policy adds (lintian
# reports no error).
set(CPACK_PACKAGE_NAME tftpc)
set(CPACK_PACKAGE_VENDOR "tftpc")
set(CPACK_PACKAGE_CONTACT "tftpc maintainers <tftpc@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TFTP client library with VRF support, its Linux host and the tftpc tool")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "libtftpc copies files to and from TFTP servers (RFC 1350 with the options
of RFC 2347, 2348, 2349 and 7440) over IPv4 and IPv6, bound to a VRF, for a
host process on a network device that supplies its services. The package
holds the library, its standalone Linux host libtftpc_host, the headers,
the pkg-config and CMake files and the tftpc command-line tool.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
# The shared libraries' cache is refreshed through dpkg's trigger.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb/tidy.cmake)
set(CPACK_TFTPC_COPYRIGHT ${PROJECT_SOURCE_DIR}/cmake/deb/copyright)
set(CPACK_TFTPC_STRIP ${CMAKE_STRIP})
include(CPack)
