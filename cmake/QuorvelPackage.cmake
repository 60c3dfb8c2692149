# `make package`: a Debian package of everything the install rules install,
# its Depends computed from the binaries by dpkg-shlibdeps.
#
# The maintainer is whoever builds the package: QUORVEL_MAINTAINER
# ("Name <mail>", what `make package MAINTAINER=...` passes), or else git's
# user.name and user.email. No address is ever made up: without either the
# build goes on, and only the package cannot be made.
set(QUORVEL_MAINTAINER "" CACHE STRING "The package's maintainer, \"Name <mail>\"; empty: git's user.name and user.email")
set(QUORVEL_DEBIAN_RELEASE 1)
# The date of the release, for the Debian changelog (RFC 5322 form, fixed so
# that the package is reproducible).
set(QUORVEL_RELEASE_DATE "Tue, 22 Dec 2026 00:00:00 +0000")

set(maintainer "${QUORVEL_MAINTAINER}")
if(maintainer STREQUAL "")
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} config user.name WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} config user.email WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_email OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT git_name STREQUAL "" AND NOT git_email STREQUAL "")
      set(maintainer "${git_name} <${git_email}>")
    endif()
  endif()
endif()
if(maintainer STREQUAL "")
  message(STATUS "Package maintainer: none (set MAINTAINER='Name <mail>' for make package, or git's user.name and user.email)")
elseif(NOT maintainer MATCHES "^[^<>]+ <[^<>@ ]+@[^<> ]+>$")
  message(FATAL_ERROR "The package maintainer \"${maintainer}\" is not of the form \"Name <mail>\"")
else()
  message(STATUS "Package maintainer: ${maintainer}")
endif()
# What the Debian changelog is signed with; empty when there is no maintainer.
set(QUORVEL_PACKAGE_MAINTAINER "${maintainer}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR vo7)
set(CPACK_PACKAGE_CONTACT "${maintainer}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tunnel a local TCP port through an HTTP proxy")
set(CPACK_PACKAGE_DESCRIPTION
  "Quorvel gives an ordinary TCP client (ssh, a mail client, telnet) a path to a
destination through an HTTP proxy that allows the CONNECT method. A small
window takes the proxy, the destination and a local port; a client that
connects to that port on 127.0.0.1 is relayed through one CONNECT tunnel.
Every relayed chunk is recorded in the traffic log debug.log. The command
quorvel-relay is the same tunnel for terminals, scripts and ssh's
ProxyCommand.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# QtKeychain loads libsecret at run time, so dpkg-shlibdeps cannot see it;
# without it the window cannot reach the desktop keyring.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORVEL_DEBIAN_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
