#!/bin/sh
# Runs a test program (and the servers it starts) in a network namespace of
# its own with only loopback up, so that no connection can leave this machine
# whatever the code under test does. Where no namespace can be made (not root,
# no unshare), the test runs as it is: its servers still allow loopback
# targets only.
if [ "${QUORVEL_PRIVATE_NETWORK:-0}" != 1 ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n -- env QUORVEL_PRIVATE_NETWORK=1 sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
