#!/bin/sh
# validate.sh TOOL DEBIAN_PACKAGE ARGUMENT...
# Runs a validator; where it is not installed the test is skipped (exit 77).
tool=$1
package=$2
shift 2
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "SKIPPED: $tool is not installed (Debian package $package; bash scripts/deps.sh installs it)"
  exit 77
fi
exec "$tool" "$@"
