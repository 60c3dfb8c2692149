#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Quorvel need.
# As root it installs what is missing with apt-get; otherwise it prints the line to run.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  qt6-base-dev            # Qt 6 Core, Network, Widgets, Test
  libgl-dev               # Qt6Gui's CMake config wants the OpenGL headers
  fonts-dejavu-core       # a sans-serif face where Verdana is missing
  tinyproxy               # the real HTTP proxy of the integration tests
  openssh-server openssh-client  # a private sshd and ssh for the quorvel-relay tests
  socat proxytunnel       # peers of the benchmark
  iproute2 util-linux     # private network namespaces for the tests that need them
  clang-14 libclang-rt-14-dev  # libFuzzer and sanitizer runtimes
  xvfb xauth              # a real display for `make run` on a headless machine
  x11-utils               # xdpyinfo: `make run` checks that DISPLAY answers
  dbus-x11                # dbus-launch: the run.sh test has a session bus outlive the window, as autolaunch does
  dpkg-dev file           # `make package`: dpkg-shlibdeps computes the package's Depends
  lintian                 # the package test runs Debian's checks on the built package
  desktop-file-utils appstream man-db groff-base  # validate the desktop entry, metainfo, man page
  gnuplot-nox             # scripts/perf-chart.sh draws docs/performance.svg
)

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
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
# The packaged tinyproxy service is not wanted: tests start their own.
if command -v systemctl >/dev/null 2>&1; then systemctl disable --now tinyproxy >/dev/null 2>&1 || true; fi
# Nor is a system-wide ssh server, if this installed it: the tests run a private one on loopback.
if [[ " ${missing[*]} " == *" openssh-server "* ]] && command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now ssh >/dev/null 2>&1 || true
fi
