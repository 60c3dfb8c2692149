#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it without installing
# it into this machine: metadata and file list (dpkg-deb), dependencies resolved
# by a simulated install (apt-get --simulate), then the unpacked tree (dpkg -x)
# started offscreen from a read-only bin directory, with the window driver
# loaded into it (a Qt plugin, tests/driver) that runs one tunnel, so that
# debug.log must go to the state directory.
#   package_test.sh <build-dir> <driver plugin dir> <version> <icon sizes, e.g. "16 32">
set -euo pipefail
build=${1:?build dir} driverPath=${2:?window driver plugin dir} version=${3:?version} iconSizes=${4:?icon sizes}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-package.XXXXXX")
cleanup() { chmod -R u+w "$scratch" 2>/dev/null || true; rm -rf "$scratch"; }
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
finish() { [ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }; }

# 1. Build the package into the scratch directory.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
debs=("$scratch"/out/quorvel_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one quorvel_*.deb, got: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
[ "$(basename "$deb")" = "quorvel_${version}-1_$(dpkg --print-architecture).deb" ] || fail "file name $(basename "$deb")"

# 2. Metadata: each row a field and the extended regular expression its value must match.
while IFS='|' read -r field pattern; do
  value=$(dpkg-deb -f "$deb" "$field")
  [[ "$value" =~ $pattern ]] || fail "field $field is '$value', expected /$pattern/"
done <<ROWS
Package|^quorvel$
Version|^${version//./\\.}-1$
Architecture|^$(dpkg --print-architecture)$
Section|^net$
Priority|^optional$
Maintainer|^[^<]+ <[^@>]+@[^>]+>$
Depends|(^|, )libc6 \(>= [0-9.]+\)
Depends|(^|, )libqt6widgets6 \(>= 6\.[0-9.]+\)
Depends|(^|, )libqt6network6 \(>= 6\.[0-9.]+\)
Depends|(^|, )libqt6keychain1( \(>= [0-9.]+\))?(,|$)
Depends|(^|, )libsecret-1-0(,|$)
ROWS
# The maintainer is the one the build was given (or git's), and signs the
# package's changelog; the copyright file is Debian's machine-readable form.
maintainer=$(dpkg-deb -f "$deb" Maintainer)
grep -qF "set(CPACK_DEBIAN_PACKAGE_MAINTAINER \"$maintainer\")" "$build/CPackConfig.cmake" \
  || fail "the Maintainer '$maintainer' is not the one the build was configured with"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/quorvel/changelog.Debian.gz | gzip -dc >"$scratch/changelog.Debian"
grep -qxF " -- $maintainer  $(sed -n 's/^ -- .*  //p' "$scratch/changelog.Debian")" "$scratch/changelog.Debian" \
  && head -n 1 "$scratch/changelog.Debian" | grep -qF "quorvel (${version}-1) " \
  || fail "changelog.Debian is not for ${version}-1 signed by $maintainer: $(cat "$scratch/changelog.Debian")"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/quorvel/copyright >"$scratch/copyright"
head -n 1 "$scratch/copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  && grep -qx 'License: Expat' "$scratch/copyright" || fail "the copyright file is not DEP-5 with the Expat (MIT) licence"
# A synopsis line that fits a package list, then the long description.
description=$(dpkg-deb -f "$deb" Description)
synopsis=$(head -n 1 <<<"$description")
[ ${#synopsis} -ge 10 ] && [ ${#synopsis} -le 80 ] || fail "synopsis '$synopsis' is not 10 to 80 characters"
[ "$(grep -c '^ ' <<<"$description")" -ge 2 ] || fail "no long description: $description"
# A package without maintainer scripts installs and removes with nothing left behind.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -vxE '|control|md5sums' || true)
[ -z "$scripts" ] || fail "control archive holds more than control and md5sums: $scripts"

# 3. File list: every expected path is there, with its mode and owner; nothing
#    lies outside the directories a package of this kind installs into.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$scratch/contents"
expected=(
  "-rwxr-xr-x ./usr/bin/quorvel"
  "-rw-r--r-- ./usr/share/applications/org.quorvel.Quorvel.desktop"
  "-rw-r--r-- ./usr/share/metainfo/org.quorvel.Quorvel.metainfo.xml"
  "-rw-r--r-- ./usr/share/man/man1/quorvel.1.gz"
)
for size in $iconSizes; do
  expected+=("-rw-r--r-- ./usr/share/icons/hicolor/${size}x${size}/apps/org.quorvel.Quorvel.png")
done
expected+=("-rwxr-xr-x ./usr/bin/quorvel-relay" "-rw-r--r-- ./usr/share/man/man1/quorvel-relay.1*"
           "-rw-r--r-- ./usr/share/doc/quorvel/copyright" "-rw-r--r-- ./usr/share/doc/quorvel/changelog.gz"
           "-rw-r--r-- ./usr/share/doc/quorvel/changelog.Debian.gz")
# Where bash-completion loads a command's completion from.
expected+=("-rw-r--r-- .$(pkg-config --variable=completionsdir bash-completion)/quorvel-relay")
for row in "${expected[@]}"; do
  mode=${row%% *} path=${row#* }
  # shellcheck disable=SC2053
  awk -v m="$mode" -v p="$path" '$1 == m && $2 == "root/root" && ($3 == p || index($3, substr(p, 1, length(p) - 1)) == 1 && substr(p, length(p)) == "*") { found = 1 } END { exit !found }' \
    "$scratch/contents" || fail "no $mode root/root $path in the package"
done
stray=$(awk '$1 !~ /^d/ { print $3 }' "$scratch/contents" \
  | grep -vE '^\./usr/(bin/[^/]+|share/(applications|metainfo|man/man1|icons/hicolor/[0-9]+x[0-9]+/apps|doc/quorvel|lintian/overrides|bash-completion/completions)/[^/]+)$' || true)
[ -z "$stray" ] || fail "unexpected files in the package: $stray"

# 4. Dependencies resolve on this machine's package lists, without installing.
if simulation=$(apt-get install --simulate --no-install-recommends "$deb" 2>&1); then
  grep -qE '^Inst quorvel |quorvel is already the newest version' <<<"$simulation" \
    || fail "the simulated install does not install quorvel: $simulation"
  ! grep -qE '^Remv ' <<<"$simulation" || fail "the simulated install removes packages: $(grep '^Remv ' <<<"$simulation")"
else
  fail "apt-get install --simulate: $simulation"
fi
finish

# 5. Unpack into a scratch root whose tree is read-only, as an installed /usr is
#    for its user. Root ignores permission bits, so as root the program runs
#    without the capabilities that override them.
root="$scratch/root"
dpkg -x "$deb" "$root"
chmod -R a-w "$root/usr"
asUser=()
if [ "$(id -u)" -eq 0 ]; then
  caps=-dac_override,-dac_read_search,-fowner
  asUser=(setpriv --inh-caps="$caps" --bounding-set="$caps" --)
fi
"${asUser[@]}" touch "$root/usr/bin/probe" 2>/dev/null && fail "the unpacked bin directory is writable"

# The desktop entry starts what the package installs, by the name on PATH, and
# names an icon the package has.
entry="$root/usr/share/applications/org.quorvel.Quorvel.desktop"
exec=$(sed -n 's/^Exec=//p' "$entry")
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -x "$root/usr/bin/$exec" ] || fail "the desktop entry's Exec=$exec is not a program of the package"
[ -f "$root/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "the desktop entry's Icon=$icon is not in the package"
finish

# 6. Start it as the desktop entry does: with XDG_STATE_HOME set and unset, as
#    a user of the read-only tree; and as root (when the test is root) with
#    every capability, from a tree root can write, where only the rule that an
#    installed program never logs beside itself keeps the log out of usr/bin.
#    Each row: name, who (user or root), the variable's value ("-" unset),
#    where the log must be found.
writable="$scratch/writable-root"
dpkg -x "$deb" "$writable"
while IFS='|' read -r name who stateHome logDir; do
  tree=$root runAs=("${asUser[@]}")
  if [ "$who" = root ]; then
    [ "$(id -u)" -eq 0 ] || { echo "SKIP: $name needs root"; continue; }
    tree=$writable runAs=()
  fi
  home="$scratch/$name/home"
  runtime="$scratch/$name/runtime"
  mkdir -p "$home" "$runtime"
  chmod 0700 "$runtime"
  envs=(PATH="$tree/usr/bin:/usr/bin:/bin" HOME="$home" XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=offscreen
        QT_PLUGIN_PATH="$driverPath" QT_QPA_GENERIC_PLUGINS=quorvelwindowdriver:tunnel ASAN_OPTIONS=detect_leaks=0)
  [ "$stateHome" = - ] || envs+=(XDG_STATE_HOME="$scratch/$name/$stateHome")
  status=0
  "${runAs[@]}" env -i "${envs[@]}" timeout 60 "$exec" >"$scratch/$name.out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { fail "$name: the program ended with status $status:"; cat "$scratch/$name.out" >&2; continue; }
  grep -q '^driver: one tunnel relayed' "$scratch/$name.out" || fail "$name: the driver did not run: $(cat "$scratch/$name.out")"

  dir="$scratch/$name/$logDir"
  log="$dir/debug.log"
  [ -d "$dir" ] && [ ! -L "$dir" ] || { fail "$name: no directory $logDir"; continue; }
  [ "$(stat -c %a "$dir")" = 700 ] || fail "$name: $logDir has mode $(stat -c %a "$dir"), not 700"
  [ -f "$log" ] || { fail "$name: no debug.log in $logDir"; continue; }
  [ "$(stat -c %a "$log")" = 600 ] || fail "$name: debug.log has mode $(stat -c %a "$log"), not 600"
  for entry in 'Connection request from ' '**** DEBUG STARTED ' 'SERVER> HTTP/1.0 200 Connection established' \
               'CLIENT> ping through the package' 'SERVER> ping through the package' '**** DEBUG STOPPED '; do
    grep -qF -- "$entry" "$log" || fail "$name: debug.log lacks '$entry'"
  done
  # Nothing beside the program: its bin directory holds what the package put there.
  beside=$(ls -A "$tree/usr/bin" | tr '\n' ' ')
  [ "$beside" = "quorvel quorvel-relay " ] || fail "$name: usr/bin holds more than the package's programs: $beside"
done <<ROWS
state-home-set|user|state|state/quorvel
state-home-unset|user|-|home/.local/state/quorvel
root|root|-|home/.local/state/quorvel
ROWS

# 7. The command of the package starts from the read-only tree too, without a
#    display, and answers for itself; so does the window's program.
version_out=$("${asUser[@]}" env -i PATH="$root/usr/bin:/usr/bin:/bin" ASAN_OPTIONS=detect_leaks=0 \
  timeout 10 quorvel-relay --version 2>&1) || fail "quorvel-relay --version failed: $version_out"
grep -qF "$version" <<<"$version_out" || fail "quorvel-relay --version does not say $version: $version_out"
# So does the window's program, for its help and version, with no display.
for option in --help --version; do
  out=$("${asUser[@]}" env -i PATH="$root/usr/bin:/usr/bin:/bin" timeout 10 quorvel "$option" 2>&1) \
    || fail "quorvel $option without a display failed: $out"
  [ "$option" = --help ] && { grep -q '^Usage: quorvel' <<<"$out" || fail "quorvel --help: $out"; }
  [ "$option" = --version ] && { [ "$out" = "quorvel $version" ] || fail "quorvel --version: $out"; }
done

finish
echo "package $(basename "$deb") checked"
