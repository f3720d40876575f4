# Fails unless the shared library defines exactly FilterBegin, Quellmark and
# FilterEnd as dynamic symbols.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[ \t][A-Za-z][ \t]+[^ \t\r\n]+" rows "${out}")
set(names "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^[ \t][A-Za-z][ \t]+" "" name "${row}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
if(NOT names STREQUAL "FilterBegin;FilterEnd;Quellmark")
  message(FATAL_ERROR "exported symbols are '${names}', expected exactly FilterBegin;FilterEnd;Quellmark")
endif()
message(STATUS "exports: ${names}")
