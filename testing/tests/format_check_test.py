#!/usr/bin/env python3
"""scripts/check-format names a file that clang-format would change and
fails, passes a formatted one, and --fix formats in place.

    format_check_test.py SOURCE
"""
import pathlib
import subprocess
import sys
import tempfile

FORMATTED = "int answer()\n{\n    return 42;\n}\n"
UNFORMATTED = "int answer() { return 42; }\nint  other( ){return 1;}\n"


def run(source, *args):
    return subprocess.run([str(source / "scripts" / "check-format"), *args],
                          capture_output=True, text=True, timeout=60)


def main(source):
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        good = folder / "good.cpp"
        bad = folder / "bad.hpp"
        good.write_text(FORMATTED)
        r = run(source, str(folder))
        if r.returncode != 0:
            failures.append(f"a formatted file was refused: {r.stdout}{r.stderr}")
        bad.write_text(UNFORMATTED)
        r = run(source, str(folder))
        if r.returncode != 1 or f"not formatted: {bad}" not in r.stdout or "good.cpp" in r.stdout:
            failures.append(f"an unformatted file passed or was not named: status {r.returncode}: "
                            f"{r.stdout}{r.stderr}")
        r = run(source, "--fix", str(folder))
        if r.returncode != 0 or run(source, str(folder)).returncode != 0:
            failures.append(f"--fix did not format the file: {r.stdout}{r.stderr}")
    for f in failures:
        print("FAILED:", f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
