# zirk_embed_text(OUT_VAR INPUT <file> NAMESPACE <ns> NAME <ident> [FORBID <text>...]): turns a text file into a
# generated C++ source defining `const std::string_view <ns>::<ident>` and puts that source's path into OUT_VAR.
# The build fails when the file contains one of the FORBID texts (compared without regard to ASCII case), so an asset
# can never carry, say, a closing tag that would end the element it is embedded in.
#
# This file is also the generator itself, run with `cmake -P` at build time.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" text)
  string(TOLOWER "${text}" lowered)
  string(REPLACE "|" ";" forbidden "${FORBID}")
  foreach(needle IN LISTS forbidden)
    string(TOLOWER "${needle}" needle)
    string(FIND "${lowered}" "${needle}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${INPUT} contains \"${needle}\", which must not appear in this embedded text")
    endif()
  endforeach()
  file(READ "${INPUT}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REPEAT "[^,]*," 16 row)
  string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
  file(WRITE "${OUTPUT}.tmp"
       "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nnamespace {\n"
       "constexpr char kBytes[] = {\n${bytes}'\\0'};\n}  // namespace\n\n"
       "extern const std::string_view ${NAME};\nconst std::string_view ${NAME}{kBytes, sizeof kBytes - 1};\n\n"
       "}  // namespace ${NAMESPACE}\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(ZIRK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(zirk_embed_text out_var)
  cmake_parse_arguments(ARG "" "INPUT;NAMESPACE;NAME" "FORBID" ${ARGN})
  get_filename_component(input ${ARG_INPUT} ABSOLUTE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_NAME}.cpp)
  string(REPLACE ";" "|" forbid "${ARG_FORBID}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/embedded
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=${ARG_NAMESPACE} -DNAME=${ARG_NAME}
            -DFORBID=${forbid} -P ${ZIRK_EMBED_SCRIPT}
    DEPENDS ${input} ${ZIRK_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_INPUT}"
    VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
