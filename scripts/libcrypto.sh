# shellcheck shell=bash
# Debian has no libcrypto for MinGW, so we build one from its OpenSSL source package.

LIBCRYPTO_ENTRY=libcrypto-1

build_libcrypto() {
  local destination=$1
  private_apt_get deb-src bookworm source --download-only --tar-only openssl
  mkdir source
  tar --extract --file openssl_*.orig.tar.gz --directory source --strip-components=1
  cd source || return
  # The DLL lives in other people's processes: it loads no modules, reads no configuration file
  # and must not pin itself in memory.
  ./Configure mingw --cross-compile-prefix=i686-w64-mingw32- CC=gcc-posix \
    no-shared no-module no-tests no-engine no-dso no-sock no-ui-console no-autoload-config \
    no-pinshared enable-md2 -fstack-protector-strong
  make -j"$(nproc)" build_generated
  make -j"$(nproc)" libcrypto.a
  install -D -m 644 -t "$destination/lib" libcrypto.a
  install -D -m 644 -t "$destination/include/openssl" include/openssl/*.h
  install -m 644 -t "$destination" LICENSE.txt VERSION.dat
}

# Sets QX_LIBCRYPTO_ROOT, unless it names a ready-made library already.
require_libcrypto() {
  [[ -z ${QX_LIBCRYPTO_ROOT:-} ]] || return 0
  require_packages dpkg-dev make perl
  cached "$LIBCRYPTO_ENTRY" "Building libcrypto for Windows (once, a few minutes)" build_libcrypto
  export QX_LIBCRYPTO_ROOT=$QX_CACHE_DIR/$LIBCRYPTO_ENTRY
}
