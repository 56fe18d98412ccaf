# shellcheck shell=bash
# Makes the zip, unpacks it, and runs the test program $1 beside the DLL that came out of it.

for script in common package; do
  # shellcheck source=/dev/null
  source "$QX_ROOT/scripts/$script.sh"
done
make_package "$PWD/made"
cmake -E tar xf made/*.zip
cd qxcsp_mireth-*/ || exit

for file in include/qxcsp_vendor.h qxcsp_mireth.reg lang/qxcsp_mireth_1033.lng; do
  [[ -s $file ]]
done
grep --quiet 'Apache License' licences/openssl.txt
grep --quiet 'GCC RUNTIME LIBRARY EXCEPTION' licences/gcc-runtime.txt
grep --quiet winpthreads licences/mingw-w64-and-winpthreads.txt
grep --quiet 'this notice is preserved' licences/pkcs11-header.txt
[[ $(i686-w64-mingw32-objdump --syms qxcsp_mireth.dll) == *'no symbols'* ]]

cp "$1" "$QX_BUILD_DIR/bin/hid.dll" .
wine "./${1##*/}" | tee log
grep --quiet '^\[  PASSED  \] [1-9]' log
