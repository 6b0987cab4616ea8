# embed_bytes(FILE <file> BYTES <var> SIZE <var>): reads FILE and sets BYTES to
# its content as a C array initializer ("0x23,0x21,...", twenty a line) and
# SIZE to its length in bytes. An empty file gives the single byte "0" (a C++
# array cannot be empty) and SIZE 0. Used in script mode (cmake -P) by the
# generators of embedded files.
function(embed_bytes)
  cmake_parse_arguments(B "" "FILE;BYTES;SIZE" "" ${ARGN})
  file(READ "${B_FILE}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){20})" "\\1\n    " bytes "${bytes}")
  endif()
  set(${B_BYTES} "${bytes}" PARENT_SCOPE)
  set(${B_SIZE} "${size}" PARENT_SCOPE)
endfunction()

# Writes `text` to `out` only when it differs from what is there, so that an
# unchanged source does not rebuild.
function(embed_write_if_changed out text)
  set(old "")
  if(EXISTS "${out}")
    file(READ "${out}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${out}" "${text}")
  endif()
endfunction()
