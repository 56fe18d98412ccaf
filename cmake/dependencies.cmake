# Third-party code: qx_libcrypto, qx_cryptoki and qx_googletest.

set(QX_LIBCRYPTO_ROOT "$ENV{QX_LIBCRYPTO_ROOT}" CACHE PATH
  "Static OpenSSL 3 for i686 MinGW, with MD2: the folder that holds include/ and lib/")
set(QX_P11_KIT_INCLUDE_DIR /usr/include/p11-kit-1 CACHE PATH "Holds p11-kit/pkcs11.h")
set(QX_GOOGLETEST_ROOT /usr/src/googletest CACHE PATH "The sources of GoogleTest")

if(NOT EXISTS "${QX_LIBCRYPTO_ROOT}/lib/libcrypto.a")
  message(FATAL_ERROR "There is no lib/libcrypto.a in QX_LIBCRYPTO_ROOT ('${QX_LIBCRYPTO_ROOT}'). "
    "Set it, or let ./dev build make the library.")
endif()

add_library(qx_libcrypto STATIC IMPORTED)
set_target_properties(qx_libcrypto PROPERTIES
  IMPORTED_LOCATION ${QX_LIBCRYPTO_ROOT}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${QX_LIBCRYPTO_ROOT}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")

add_library(qx_cryptoki INTERFACE IMPORTED)
target_include_directories(qx_cryptoki INTERFACE ${QX_P11_KIT_INCLUDE_DIR})

set(gtest ${QX_GOOGLETEST_ROOT}/googletest)
set(gmock ${QX_GOOGLETEST_ROOT}/googlemock)
add_library(qx_googletest STATIC ${gtest}/src/gtest-all.cc ${gmock}/src/gmock-all.cc)
target_include_directories(qx_googletest SYSTEM
  PUBLIC ${gtest}/include ${gmock}/include
  PRIVATE ${gtest} ${gmock})
