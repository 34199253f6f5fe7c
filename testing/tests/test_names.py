#!/usr/bin/env python3
"""Every CTest test's name starts with its deliverable and a dot (or with
"testing." or "packaging." for the shared ones), so that `ctest -R <tool>`
runs all of that tool's tests and no other's.

    test_names.py BUILD DELIVERABLE...
"""
import re
import subprocess
import sys


def main(build, deliverables):
    prefixes = list(deliverables) + ["testing", "packaging"]
    r = subprocess.run(["ctest", "-N"], cwd=build, capture_output=True, text=True, timeout=120)
    names = re.findall(r"^\s*Test\s+#\d+: (\S+)", r.stdout, re.M)
    if r.returncode != 0 or not names:
        print(f"FAILED: ctest -N in {build} listed no tests:\n{r.stdout}{r.stderr}", file=sys.stderr)
        return 1
    wrong = [n for n in names if n.split(".", 1)[0] not in prefixes or "." not in n]
    # A tool's name must not also match another tool's `ctest -R`.
    for tool in deliverables:
        strays = [n for n in names if tool in n and not n.startswith(tool + ".")
                  and not n.startswith(("testing.", "packaging."))]
        wrong += strays
    if wrong:
        print(f"FAILED: {len(wrong)} of {len(names)} test names do not start with their deliverable "
              f"({', '.join(p + '.' for p in prefixes)}):", file=sys.stderr)
        for n in sorted(set(wrong)):
            print(f"  {n}", file=sys.stderr)
        return 1
    print(f"all {len(names)} test names start with their deliverable")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
