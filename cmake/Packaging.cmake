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
# The embedded engines, and the faces that stand in for Tahoma and Courier New.
# Firebird 3's engine reads the files of Firebird 3 (what Windows
# installations and Debian 12 servers hold); Firebird 4's those of Firebird 4.
# Debian 13 has both and installs both; Debian 12 has only Firebird 3, the
# alternative it takes for the second.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "firebird3.0-server-core, firebird4.0-server-core | firebird3.0-server-core, fonts-wine, fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
