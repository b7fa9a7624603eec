# The Debian package: `cpack` in a build directory makes
# naprawa_<version>_<architecture>.deb for Debian 12.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME naprawa)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A Debian revision: the package is not native, so its changelog is changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firebird database test, repair and repack tool")
set(CPACK_PACKAGE_DESCRIPTION
  "A small desktop tool with a Polish user interface that tests, repairs and\n"
  "repacks a Firebird database file. It does none of that work itself: it asks\n"
  "the Firebird service manager (validation, repair, backup and restore) to do\n"
  "it. Without a running server it uses Firebird's embedded engine.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
  "Seed be42787b maintainers <maintainers@users.noreply.c-seed-be42787b.example>")
# dpkg-shlibdeps names the packages of the linked libraries (Qt, the C++
# runtime); the client library is loaded at run time, so it is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libfbclient2, qt6-translations-l10n")
# The embedded engine, and the faces that stand in for Tahoma and Courier New.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "firebird3.0-server-core, fonts-wine, fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
