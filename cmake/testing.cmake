# qx_add_test(name SOURCES ... [LIBS ...] [NEEDS ...] [TIMEOUT seconds])
function(qx_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "SOURCES;LIBS;NEEDS")
  qx_add_program(${name}
    SOURCES ${arg_SOURCES} LIBS qx_test_support ${arg_LIBS} qx_googletest NEEDS ${arg_NEEDS})
endfunction()
