# `make package`: a Debian package of everything the install rules install,
# its Depends computed from the binaries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR vo7)
set(CPACK_PACKAGE_CONTACT "Quorvel developers <quorvel@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tunnel a local TCP port through an HTTP proxy")
set(CPACK_PACKAGE_DESCRIPTION
  "Quorvel gives an ordinary TCP client (ssh, a mail client, telnet) a path to a
destination through an HTTP proxy that allows the CONNECT method. A small
window takes the proxy, the destination and a local port; a client that
connects to that port on 127.0.0.1 is relayed through one CONNECT tunnel.
Every relayed chunk is recorded in the traffic log debug.log.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://www.example.com/quorvel")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
