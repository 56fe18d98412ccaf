# How everything is compiled and linked.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_USE_RESPONSE_FILE_FOR_INCLUDES OFF) # Keeps compile_commands.json self-contained.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN OPENSSL_SUPPRESS_DEPRECATED)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-fstack-protector-strong;-ffunction-sections>")
add_link_options(-static -fstack-protector-strong
  LINKER:--dynamicbase,--nxcompat,--gc-sections,--no-insert-timestamp)

set(QX_WARNINGS
  -Wall -Wextra -Wshadow -Wconversion -Wnon-virtual-dtor -Woverloaded-virtual -Wvla -Werror
  -Wno-missing-field-initializers # Leaving fields zero is how Windows records are filled.
  -Wno-cast-function-type # GetProcAddress cannot be used without such a cast.
  -Wno-restrict) # GCC 12 reports it inside std::string (GCC bug 105329).

find_program(QX_CCACHE ccache)
if(QX_CCACHE)
  # With a base directory, checkouts in different folders share their results.
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} ${QX_CCACHE})
endif()
