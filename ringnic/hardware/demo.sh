#!/usr/bin/env bash
# Shows the serial console of one run of the ringnic test guest: the core in
# ringnic.o driving QEMU's emulated NE2000 card, with this host on the wire.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
kernel=$build/ringnic/hardware/ringnic-guest.elf
if [ ! -f "$kernel" ]; then
  echo "ringnic hardware: $kernel is not built (build the ringnic folder first)"
  exit 1
fi
if ! command -v qemu-system-i386 >/dev/null; then
  echo "ringnic hardware: qemu-system-i386 is missing (scripts/install-deps installs it)"
  exit 1
fi
echo "ringnic on an emulated chip: QEMU's ne2k_isa at 0x300, irq 9; frames over UDP on loopback"
exec python3 "$here/host/run_scenario.py" --kernel "$kernel" --show brief
