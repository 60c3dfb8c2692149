#!/usr/bin/env bash
# Installs the Debian 12 packages that Quorvel needs.
#   install-deps.sh run   what building and running the program needs (make run)
#   install-deps.sh [all] that and everything the tests, the package, the
#                         fuzzers and the benchmarks need (make test, the default)
#   install-deps.sh [SET] --list  prints the set's packages, one a line
# As root it installs what is missing with apt-get; otherwise it prints the line to run.
set -euo pipefail

set_name=all list=0
for argument in "$@"; do
  case "$argument" in
    run | all) set_name=$argument ;;
    --list) list=1 ;;
    *) echo "usage: install-deps.sh [run|all] [--list]" >&2; exit 2 ;;
  esac
done

# What the program is built with and what `make run` starts it with.
run_packages=(
  cmake g++ make pkg-config
  qt6-base-dev            # Qt 6 Core, Network, Widgets, Test
  libgl-dev               # Qt6Gui's CMake config wants the OpenGL headers
  libkrb5-dev             # GSSAPI (Kerberos) for Negotiate
  qtkeychain-qt6-dev      # the window keeps proxy credentials in the desktop keyring
  libsecret-1-0           # which QtKeychain reaches through libsecret, loaded at run time
  fonts-dejavu-core       # a sans-serif face where Verdana is missing
  xvfb xauth              # a real display for `make run` on a headless machine
  x11-utils               # xdpyinfo: `make run` checks that DISPLAY answers
)
# The real servers and tools of the tests, the package and the benchmarks.
test_packages=(
  tinyproxy               # the real HTTP proxy of the integration tests
  squid apache2-utils     # a proxy that asks for a password (Basic, Digest) or a ticket; htpasswd
  krb5-kdc krb5-admin-server krb5-user  # a throwaway Kerberos realm: krb5kdc, kdb5_util, kadmin.local, kinit
  curl                    # the reference client of the proxy fixtures' own tests
  gss-ntlmssp python3-gssapi  # the NTLM stand-in proxy's independent NTLMv2 acceptor (GSSAPI's own)
  openssh-server openssh-client  # a private sshd and ssh for the quorvel-relay tests
  socat proxytunnel       # peers of the benchmark
  iproute2 util-linux     # private network namespaces for the tests that need them
  clang-14 libclang-rt-14-dev  # libFuzzer and sanitizer runtimes
  dbus-x11                # dbus-launch: the run.sh test has a session bus outlive the window, as autolaunch does
  dpkg-dev file           # `make package`: dpkg-shlibdeps computes the package's Depends
  lintian                 # the package test runs Debian's checks on the built package
  desktop-file-utils appstream man-db groff-base  # validate the desktop entry, metainfo, man page
  bash-completion         # its pkg-config file places the command's completion; a test loads it
  gnuplot-nox             # scripts/perf-chart.sh draws docs/performance.svg
  gnome-keyring dbus-daemon dbus-bin  # a private session bus with a real keyring for the window's tests; dbus-send
)
packages=("${run_packages[@]}")
[ "$set_name" = all ] && packages+=("${test_packages[@]}")
if [ "$list" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The packaged services (tinyproxy, squid, the KDC, kadmind, sshd) are not
# wanted: tests start their own. Without systemd, invoke-rc.d asks policy-rc.d
# whether a service may start; 101 says no. Ours is there only while apt runs.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Keeps services from starting while scripts/install-deps.sh installs.\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=1
  trap 'rm -f "$policy"' EXIT
fi
apt-get update -q
# krb5-config asks for a default realm: noninteractive takes its default, no prompt.
apt-get install -y -q --no-install-recommends "${missing[@]}"
if [ "$own_policy" = 1 ]; then rm -f "$policy"; trap - EXIT; fi
# The run set holds no service.
services=()
[ "$set_name" = all ] && services=(tinyproxy squid krb5-kdc krb5-admin-server)
# Nor is a system-wide ssh server, if this installed it: the tests run a private one on loopback.
if [[ " ${missing[*]} " == *" openssh-server "* ]]; then services+=(ssh); fi
for service in "${services[@]}"; do
  # Disabling works whether or not systemd runs; stopping asks whichever init does.
  if command -v systemctl >/dev/null 2>&1; then systemctl disable "$service" >/dev/null 2>&1 || true; fi
  if [ -d /run/systemd/system ]; then
    systemctl stop "$service" >/dev/null 2>&1 || true
  elif [ -x "/etc/init.d/$service" ]; then
    "/etc/init.d/$service" stop >/dev/null 2>&1 || true
    if command -v update-rc.d >/dev/null 2>&1; then update-rc.d "$service" disable >/dev/null 2>&1 || true; fi
  fi
done
