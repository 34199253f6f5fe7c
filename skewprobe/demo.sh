#!/usr/bin/env bash
# Shows skewprobe against the local host, in both output forms and with the
# timestamp option, then against a peer whose clock runs 1234 ms ahead.
# Everything runs in a private network namespace whose only peers are its
# own loopback and a TUN device served by the test fixture.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
bin=$build/skewprobe/skewprobe

if [ "$(id -u)" -ne 0 ]; then
  echo "skewprobe needs root (or cap_net_raw) for its raw socket; without it:"
  echo "\$ skewprobe localhost"
  "$bin" localhost || true
  echo "\$ skewprobe -x localhost"
  "$bin" -x localhost || true
  exit 0
fi

export bin here
exec unshare --net --uts bash -eu -c '
ip link set lo up
hostname localhost
show() { echo "\$ $*"; }

show "skewprobe localhost | cat      # not a terminal: time, offset, least-rtt offset"
"$bin" localhost | cat
show "skewprobe localhost            # in a terminal: a dot per sample, then the report"
script -qec "$bin localhost" /dev/null </dev/null | tr -d "\r"
show "skewprobe -o localhost         # the IPv4 timestamp option, four slots"
script -qec "$bin -o localhost" /dev/null </dev/null | tr -d "\r"
show "skewprobe -o1 localhost | cat  # three slots"
"$bin" -o1 localhost | cat

echo
echo "# a peer at 198.18.50.2 whose clock is 1234 ms ahead (a TUN fixture)"
coproc PEER { exec python3 "$here/tests/tun_peer.py" tp0 198.18.50.1 198.18.50.2 1234; }
read -r ready <&"${PEER[0]}"
show "skewprobe 198.18.50.2"
script -qec "$bin 198.18.50.2" /dev/null </dev/null | tr -d "\r"
show "skewprobe -o 198.18.50.2"
script -qec "$bin -o 198.18.50.2" /dev/null </dev/null | tr -d "\r"
kill "$PEER_PID"
'
