# shellcheck shell=bash
# The vendor header serves programs written in plain C. $1 holds p11-kit/pkcs11.h.

i686-w64-mingw32-gcc-posix -std=c89 -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
  -isystem "$1" -I "$QX_ROOT/include" -x c - <<'END'
#include <p11-kit/pkcs11.h>
#include <qxcsp_vendor.h>

typedef char table_is_packed[sizeof(AuxFunctionList) == 82 ? 1 : -1];
END
