# Front ends include only host/ headers and the library's public headers: no
# header of a core subsystem (src/interface, spectral, detection, lines,
# harmonic, records.h). The host layer reaches the grid method only through
# include/quellmark_grid.h: no host file includes src/harmonic.
# Usage: cmake -DSOURCE=<project root> -P check_front_end_includes.cmake
set(bad "")
foreach(front IN ITEMS cli python orthanc)
  file(GLOB_RECURSE files ${SOURCE}/${front}/*.cpp ${SOURCE}/${front}/*.cc
                          ${SOURCE}/${front}/*.h ${SOURCE}/${front}/*.hpp)
  foreach(f IN LISTS files)
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](interface|spectral|detection|lines|harmonic)/|^[ \t]*#[ \t]*include[ \t]*[\"<]records\\.h")
    foreach(line IN LISTS lines)
      string(APPEND bad "${f}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
file(GLOB_RECURSE files ${SOURCE}/host/*.cpp ${SOURCE}/host/*.h)
foreach(f IN LISTS files)
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]harmonic/")
  foreach(line IN LISTS lines)
    string(APPEND bad "${f}: ${line}\n")
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "front ends include core headers:\n${bad}")
endif()
