# shellcheck shell=bash
# ./dev package

# Prints the text that the build gave to the setting $1.
built_setting() {
  sed -n "s/^#define $1 \"\(.*\)\"\$/\1/p" "$QX_BUILD_DIR/generated/build_settings.h"
}

cmake_variable() { sed -n "s/^$1:[A-Z]*=//p" "$QX_BUILD_DIR/CMakeCache.txt"; }

# Copies the notices of all that is linked into the DLL from where the build took it, into $1.
collect_licences() {
  local folder=$1 openssl
  openssl=$(cmake_variable QX_LIBCRYPTO_ROOT)/LICENSE.txt
  # A ready-made library may come without the file, which is the plain Apache License.
  [[ -e $openssl ]] || openssl=/usr/share/common-licenses/Apache-2.0
  mkdir "$folder"
  cp "$openssl" "$folder/openssl.txt"
  cat /usr/share/doc/g++-mingw-w64-i686-posix/copyright /usr/share/common-licenses/GPL-3 \
    >"$folder/gcc-runtime.txt"
  cp /usr/share/doc/mingw-w64-i686-dev/copyright "$folder/mingw-w64-and-winpthreads.txt"
  sed '/\*\//q' "$(cmake_variable QX_P11_KIT_INCLUDE_DIR)/p11-kit/pkcs11.h" >"$folder/pkcs11-header.txt"
}

# Packs the DLL that has been built into a zip in the folder $1, beside an unpacked copy.
make_package() {
  local folder=$1 name stage
  name=qxcsp_mireth-$(built_setting QX_VERSION)
  stage=$folder/$name
  grep --quiet --fixed-strings "\\$(built_setting QX_PROVIDER_NAME)]" "$QX_ROOT"/packaging/*.reg ||
    die "the registry file in packaging/ does not register this build's QX_PROVIDER_NAME."

  rm -rf "$stage" "$stage.zip"
  mkdir -p "$stage"
  # The time of stripping would be all that tells two builds of the same source apart.
  SOURCE_DATE_EPOCH=0 i686-w64-mingw32-strip -o "$stage/qxcsp_mireth.dll" \
    "$QX_BUILD_DIR/bin/qxcsp_mireth.dll"
  cp --recursive "$QX_ROOT"/{include,packaging/lang,packaging/*.reg} "$stage"
  collect_licences "$stage/licences"
  (cd "$folder" && cmake -E tar cf "$name.zip" --format=zip "$name")
  say "Made $stage.zip"
}

command_package() {
  command_build qxcsp_mireth
  make_package "$QX_BUILD_DIR/package"
}
