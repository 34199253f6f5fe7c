#!/usr/bin/env bash
# ringnic demo: the driver core on our model of the chip, then (where it is
# there) the same module object on an emulated card.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
"$build/ringnic/tests/ringnic_demo"
if [ -f "$build/ringnic/ringnic.o" ]; then
  echo
  echo "module object: $(file -b "$build/ringnic/ringnic.o" | cut -d, -f1-2)"
  echo "  $(objcopy -O binary --only-section=.modinfo "$build/ringnic/ringnic.o" /dev/stdout | tr -s '\0' ' ')"
  echo "  exports: $(objcopy -O binary --only-section=.kstrtab "$build/ringnic/ringnic.o" /dev/stdout | tr -s '\0' ' ')"
fi
if [ -x "$here/hardware/demo.sh" ]; then
  echo
  "$here/hardware/demo.sh" "$build"
fi
