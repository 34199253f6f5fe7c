#!/usr/bin/env python3
"""The built hopscan6 needs the C library and nothing else at run time."""
import subprocess
import sys

program = sys.argv[1]
out = subprocess.run(["readelf", "-d", program], check=True, capture_output=True, text=True).stdout
needed = [line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
if needed != ["libc.so.6"]:
    print(f"FAILED: hopscan6 needs {needed}, want only libc.so.6", file=sys.stderr)
    sys.exit(1)
print("hopscan6 needs only libc.so.6")
