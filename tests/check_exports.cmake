# Fails unless the shared library defines exactly FilterBegin, Quellmark,
# FilterEnd and the grid interface's calls as dynamic symbols, and its FFTW is its own: no FFTW symbol taken
# from the process, no FFTW library needed at load time.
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
set(expected FilterBegin FilterEnd Quellmark quellmark_grid_detect quellmark_grid_free
    quellmark_grid_new quellmark_grid_remove quellmark_grid_set_threads
    quellmark_grid_status_text quellmark_version)
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported symbols are '${names}', expected exactly '${expected}'")
endif()
message(STATUS "exports: ${names}")

execute_process(COMMAND nm -D --undefined-only ${LIBRARY}
  OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
if(undefined MATCHES "fftwf?_")
  string(REGEX MATCHALL "[^ \t\r\n]*fftwf?_[^ \t\r\n]*" names "${undefined}")
  message(FATAL_ERROR "the shared library takes FFTW symbols from the process: ${names}")
endif()
execute_process(COMMAND readelf -d ${LIBRARY}
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
if(dynamic MATCHES "NEEDED[^\n]*libfftw")
  message(FATAL_ERROR "the shared library needs a shared FFTW at load time")
endif()
