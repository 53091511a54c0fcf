# What `cmake --install` and the Debian package ship: the three libraries,
# their headers, sy-play, a pkg-config file and a CMake package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(sytone_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/sytone)
set(sytone_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/sytone)
set(sytone_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/sytone)
if(NOT sytone_include_dir STREQUAL "include/sytone")
  # The targets name include/sytone as their installed include directory.
  message(FATAL_ERROR "CMAKE_INSTALL_INCLUDEDIR must be 'include' (is '${CMAKE_INSTALL_INCLUDEDIR}')")
endif()

# Installed, libsy finds libln and libpl beside itself and sy-play finds the
# libraries from bin/, whatever the prefix: a host needs a way to libsy
# only (its own runpath, or the loader's paths), no LD_LIBRARY_PATH.
set_target_properties(sy PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS sy ln pl EXPORT sytone-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${public_headers} DESTINATION ${sytone_include_dir})

if(TARGET sy-play)
  set_target_properties(sy-play PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS sy-play RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES docs/sy-play.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES LICENSE CHANGELOG.md DESTINATION ${sytone_doc_dir})

# CMake package: find_package(sytone) gives sytone::sy, sytone::ln and
# sytone::pl. The files locate the prefix from their own place, so any
# prefix or staging directory works. The build tree is a package too
# (-Dsytone_DIR=BUILD): its targets are the libraries as built there.
install(EXPORT sytone-targets NAMESPACE sytone:: FILE sytone-targets.cmake
  DESTINATION ${sytone_cmake_dir})
export(EXPORT sytone-targets NAMESPACE sytone:: FILE ${PROJECT_BINARY_DIR}/sytone-targets.cmake)
configure_package_config_file(cmake/sytone-config.cmake.in
  ${PROJECT_BINARY_DIR}/sytone-config.cmake INSTALL_DESTINATION ${sytone_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sytone-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sytone-config.cmake ${PROJECT_BINARY_DIR}/sytone-config-version.cmake
  DESTINATION ${sytone_cmake_dir})

# pkg-config file. Its prefix is the one of the install itself (`--prefix`
# and DESTDIR included), so it is written when installing.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(libdir_relative \"${CMAKE_INSTALL_LIBDIR}\")
  set(version \"${PROJECT_VERSION}\")
  set(pc_file \"\$ENV{DESTDIR}\${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/sytone.pc\")
  message(STATUS \"Installing: \${pc_file}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/sytone.pc.in\" \"\${pc_file}\" @ONLY)
")

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
