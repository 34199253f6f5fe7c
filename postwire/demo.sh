#!/usr/bin/env bash
# Posts a sample article with postwire to a real news server (Cyrus's nntpd)
# running in a throwaway network namespace, then reads it back over NNTP.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "postwire: the demo's news server runs in a network namespace, which needs root; skipped"
  exit 0
fi
if [ ! -x /usr/lib/cyrus/bin/master ]; then
  echo "postwire: the demo needs the news server (scripts/install-deps installs cyrus-nntpd); skipped"
  exit 0
fi
PYTHONPATH="$here/../testing:$here/tests" NETTOOLS_BUILD="$build" PYTHONDONTWRITEBYTECODE=1 \
  exec /usr/bin/python3 "$here/tests/demo.py"
