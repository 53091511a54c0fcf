# The Debian package (`./dev package`): one package with the libraries, the
# development files and sy-play. Its dependencies come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sytone)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the sytone developers")
set(CPACK_PACKAGE_CONTACT "the sytone developers <sytone@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "simple tones played at scheduled wall-clock times")
set(CPACK_PACKAGE_DESCRIPTION
  "A C library (libsy, libln, libpl) that synthesises simple tones and plays\n\
them at scheduled wall-clock times through PortAudio, with its headers,\n\
pkg-config file and CMake package, and sy-play, which plays melodies and\n\
chords or renders them to a WAV file.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The pkg-config file takes the prefix the install is run with.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps resolves libsy's needs on libln and libpl inside the package.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Control files with the modes Debian expects; CPack adds the ldconfig calls.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
