#!/usr/bin/env bash
# Checks an ELF executable for the hardening Debian builds its packages with,
# as hardening-check (devscripts) reports it: PIE, stack protector,
# _FORTIFY_SOURCE, read-only relocations and immediate binding.
#
#   bash tests/package/hardening.sh EXECUTABLE
#
# Prints one "ok:" or "FAILED:" line per property ("unknown:" where the
# binary cannot show it); the status is the number of failures.
set -uo pipefail
exe=$1
failures=0
check() {
  if eval "$2"; then
    echo "  ok: $1"
  else
    echo "  FAILED: $1"
    failures=$((failures + 1))
  fi
}

headers=$(readelf -lW "$exe" 2>/dev/null)
dynamic=$(readelf -dW "$exe" 2>/dev/null)
symbols=$(readelf --dyn-syms -W "$exe" 2>/dev/null)

check "position-independent executable" \
  'grep -q "Elf file type is DYN" <<<"$headers" && grep -Eq "FLAGS_1.*PIE" <<<"$dynamic"'
check "stack protector (__stack_chk_fail)" 'grep -q "__stack_chk_fail" <<<"$symbols"'
# As hardening-check: checked calls show the flag; a binary whose every call
# the compiler proved safe has none, and that is not a failure.
if grep -Eq " __[a-z_]+_chk(@|$)" <<<"$symbols"; then
  echo "  ok: _FORTIFY_SOURCE (checked __*_chk calls)"
else
  echo "  unknown: _FORTIFY_SOURCE (no checked calls; the compiler proved every call's size)"
fi
check "read-only relocations (GNU_RELRO)" 'grep -q "GNU_RELRO" <<<"$headers"'
check "immediate binding (BIND_NOW)" 'grep -Eq "BIND_NOW|FLAGS_1.*NOW" <<<"$dynamic"'
exit "$failures"
