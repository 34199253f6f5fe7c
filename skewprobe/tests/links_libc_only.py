#!/usr/bin/env python3
"""The built skewprobe needs the C library and nothing else at run time."""
import subprocess
import sys

from hosts import build_path

out = subprocess.run(["readelf", "-d", build_path("skewprobe", "skewprobe")], check=True,
                     capture_output=True, text=True).stdout
needed = [line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
if needed != ["libc.so.6"]:
    print(f"FAILED: skewprobe needs {needed}, want only libc.so.6", file=sys.stderr)
    sys.exit(1)
print("skewprobe needs only libc.so.6")
