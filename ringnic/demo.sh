#!/usr/bin/env bash
# ringnic demo: the driver core on our model of the chip, then (where it is
# there) the same module object on an emulated card.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
"$build/ringnic/tests/ringnic_demo"
if [ -f "$build/ringnic/ringnic.o" ]; then
  # objcopy removes its output file when it fails: give it one of ours, never
  # a device path.
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  section() {
    objcopy -O binary --only-section="$1" "$build/ringnic/ringnic.o" "$tmp/section" &&
      tr -s '\0' ' ' < "$tmp/section"
  }
  echo
  echo "module object: $(file -b "$build/ringnic/ringnic.o" | cut -d, -f1-2)"
  echo "  $(section .modinfo)"
  echo "  exports: $(section .kstrtab)"
fi
if [ -x "$here/hardware/demo.sh" ]; then
  echo
  "$here/hardware/demo.sh" "$build"
fi
