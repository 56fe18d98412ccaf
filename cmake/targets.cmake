# The functions with which each folder declares what it builds. They share these arguments:
#
#   SOURCES  the files to compile
#   LIBS     the libraries to link, ours or Windows's (DEPENDS for a static library)
#   NEEDS    programs and DLLs that are used at run time, and so must be built too

# The include paths and third-party code that all of our code may use.
add_library(qx_common INTERFACE)
target_include_directories(qx_common INTERFACE
  ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}
  ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(qx_common INTERFACE qx_libcrypto qx_cryptoki)

function(qx_set_up_target name libs needs)
  target_compile_options(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${QX_WARNINGS}>")
  target_link_libraries(${name} PUBLIC ${libs} qx_common)
  if(needs)
    add_dependencies(${name} ${needs})
  endif()
endfunction()

# qx_add_library(name SOURCES ... [DEPENDS ...] [NEEDS ...])
function(qx_add_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPENDS;NEEDS")
  add_library(${name} STATIC ${arg_SOURCES})
  qx_set_up_target(${name} "${arg_DEPENDS}" "${arg_NEEDS}")
  # The library context puts all layers together, so the upper ones depend on each other.
  set_target_properties(${name} PROPERTIES LINK_INTERFACE_MULTIPLICITY 3)
endfunction()

# qx_add_program(name SOURCES ... [LIBS ...] [NEEDS ...]) builds bin/name.exe.
function(qx_add_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS;NEEDS")
  add_executable(${name} ${arg_SOURCES})
  qx_set_up_target(${name} "${arg_LIBS}" "${arg_NEEDS}")
endfunction()

# qx_add_dll(name SOURCES ... [LAYERS ...] [LIBS ...] [NEEDS ...]) builds bin/name.dll.
# SOURCES holds the .def file, which lists the exports undecorated, and any .rc file. LAYERS are
# static libraries that go in whole, whether or not anything refers to their files. A DLL made of
# our layers also gets qx_dll_runtime, without which it would leak with every load.
function(qx_add_dll name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LAYERS;LIBS;NEEDS")
  if(arg_LAYERS)
    list(APPEND arg_LAYERS qx_dll_runtime)
  endif()
  list(TRANSFORM arg_LAYERS REPLACE ".+" "$<TARGET_OBJECTS:\\0>" OUTPUT_VARIABLE objects)
  add_library(${name} MODULE ${arg_SOURCES} ${objects})
  qx_set_up_target(${name} "${arg_LAYERS};${arg_LIBS}" "${arg_NEEDS}")
  target_link_options(${name} PRIVATE LINKER:--kill-at,--enable-stdcall-fixup)
  set_target_properties(${name} PROPERTIES
    PREFIX "" LINKER_LANGUAGE CXX LIBRARY_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endfunction()
