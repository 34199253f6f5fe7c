#!/usr/bin/env bash
# Starts rpc.disklessd on the sample boot-parameter file in a throwaway
# world (its own network, /run and portmapper; names from nss_wrapper) and
# asks it one WHOAMI and two GETFILE questions.
set -u
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "rpc.disklessd demo: needs root for its namespaces; skipped"
  exit 0
fi
nsswrap=$(ls /usr/lib/*/libnss_wrapper.so 2>/dev/null | head -n1)
if [ -z "$nsswrap" ] || ! command -v rpcbind >/dev/null; then
  echo "rpc.disklessd demo: needs libnss-wrapper and rpcbind (scripts/install-deps)"
  exit 1
fi
export DEMO_BUILD=$build DEMO_HERE=$here DEMO_NSSWRAP=$nsswrap
exec unshare --mount --net --uts --pid --fork --kill-child --mount-proc --propagation private \
  bash -c '
set -eu
mount -t tmpfs tmpfs /run
ip link set lo up
echo demo.example >/proc/sys/kernel/domainname
mkdir /run/demo
cat >/run/demo/hosts <<HOSTS
127.0.0.1 localhost
198.18.0.10 client1.demo.example client1
198.18.0.11 client2.demo.example client2
198.18.0.20 server1.demo.example server1
HOSTS
rpcbind -f & 
for i in $(seq 50); do rpcinfo -p >/dev/null 2>&1 && break; sleep 0.05; done
NSS_WRAPPER_HOSTS=/run/demo/hosts LD_PRELOAD=$DEMO_NSSWRAP \
  "$DEMO_BUILD/disklessd/rpc.disklessd" -d -r 198.18.0.1 -f "$DEMO_HERE/bootparams.sample" 2>/run/demo/trace &
for i in $(seq 50); do rpcinfo -p 2>/dev/null | grep -q "100026" && break; sleep 0.05; done
client=$DEMO_BUILD/disklessd/tests/bp_client
echo "\$ rpcinfo -p | grep 100026"; rpcinfo -p | grep 100026
echo "\$ WHOAMI 198.18.0.10"; "$client" 127.0.0.1 whoami 198.18.0.10 | grep -v ints
echo "\$ GETFILE client1 root"; "$client" 127.0.0.1 getfile client1 root
echo "\$ GETFILE client2 dump"; "$client" 127.0.0.1 getfile client2 dump
echo "--- the daemon'"'"'s trace (-d) ---"
sleep 0.1
cat /run/demo/trace
'
