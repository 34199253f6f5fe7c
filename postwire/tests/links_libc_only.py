#!/usr/bin/env python3
"""What the built postwire needs at run time: the C library alone without
TLS; with TLS, the C library and OpenSSL's two libraries, nothing else.

    links_libc_only.py ON|OFF      (the build's POSTWIRE_TLS)

A build with TLS also has the program as built without it
(tests/postwire_without_tls), which must need the C library alone.
"""
import os
import subprocess
import sys

from hosts import build_path

LIBC = {"libc.so.6"}
WITH_TLS = LIBC | {"libssl.so.3", "libcrypto.so.3"}


def needed(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True).stdout
    return sorted(line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line)


tls = sys.argv[1] == "ON"
programs = [(build_path("postwire", "postwire"), WITH_TLS if tls else LIBC)]
if tls:
    programs.append((build_path("postwire", "tests", "postwire_without_tls"), LIBC))
failed = False
for path, want in programs:
    got = needed(path)
    name = os.path.relpath(path, build_path())
    if got != sorted(want):
        print(f"FAILED: {name} needs {got}, want {sorted(want)}", file=sys.stderr)
        failed = True
    else:
        print(f"{name} needs {', '.join(got)}")
sys.exit(1 if failed else 0)
