# The kinds of build setting. Each function declares a cache variable, checks its value and adds a
# macro of the same name to the header that qx_write_settings_header writes.

function(qx_define_setting_macro name replacement)
  set_property(GLOBAL APPEND_STRING PROPERTY QX_SETTING_MACROS "#define ${name} ${replacement}\n")
endfunction()

# Becomes a string literal.
function(qx_text_setting name default min_length max_length description)
  set(${name} "${default}" CACHE STRING "${description}")
  string(LENGTH "${${name}}" length)
  if(length LESS min_length OR length GREATER max_length OR NOT "${${name}}" MATCHES "^[ -~]*$")
    message(FATAL_ERROR "${name} must be ${min_length} to ${max_length} ASCII characters.")
  endif()
  string(REGEX REPLACE [[(["\])]] [[\\\1]] escaped "${${name}}")
  qx_define_setting_macro(${name} "\"${escaped}\"")
endfunction()

function(qx_number_setting name default min max description)
  set(${name} ${default} CACHE STRING "${description}")
  if(NOT "${${name}}" MATCHES "^[1-9][0-9]*$" OR ${name} LESS min OR ${name} GREATER max)
    message(FATAL_ERROR "${name} must be a number from ${min} to ${max}.")
  endif()
  qx_define_setting_macro(${name} ${${name}})
endfunction()

# Given in hexadecimal. Becomes a list of bytes, to be put between braces.
function(qx_bytes_setting name default size description)
  set(${name} ${default} CACHE STRING "${description} (${size} bytes in hexadecimal)")
  string(REPEAT "[0-9A-Fa-f][0-9A-Fa-f]" ${size} pattern)
  if(NOT "${${name}}" MATCHES "^${pattern}$")
    message(FATAL_ERROR "${name} must be ${size} bytes, each as two hexadecimal digits.")
  endif()
  string(REGEX MATCHALL ".." bytes "${${name}}")
  list(JOIN bytes ", 0x" bytes)
  qx_define_setting_macro(${name} "0x${bytes}")
endfunction()

function(qx_write_settings_header path)
  get_property(macros GLOBAL PROPERTY QX_SETTING_MACROS)
  file(CONFIGURE OUTPUT ${path} @ONLY
    CONTENT "// Generated from cmake/settings.cmake.\n#pragma once\n\n@macros@")
endfunction()
