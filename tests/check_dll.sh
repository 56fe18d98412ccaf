# shellcheck shell=bash
# The DLL $1 is a 32-bit one with ASLR, DEP and the stack protector, that needs only Windows.

headers=$(i686-w64-mingw32-objdump --private-headers --syms "$1")

expect() {
  grep --quiet --extended-regexp "$2" <<<"$headers" || {
    echo "The DLL lacks $1."
    exit 1
  }
}

expect "the PE32 format" '^Magic\s+010b\s'
expect "ASLR" '^\s+DYNAMIC_BASE$'
expect "the relocations that ASLR needs" '^Entry 5 [0-9a-f]+ 0*[1-9a-f]'
expect "DEP" '^\s+NX_COMPAT$'
expect "the stack protector" ' ___stack_chk_fail$'
expect "imports" 'DLL Name: '

system='advapi32|comctl32|crypt32|gdi32|hid|kernel32|msvcrt|ole32|setupapi|shell32|user32|ws2_32'
if grep 'DLL Name: ' <<<"$headers" | grep --ignore-case --invert-match -E ": ($system)\.dll$"; then
  echo "The DLL imports the above, which Windows does not supply."
  exit 1
fi
