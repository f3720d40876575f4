# Front ends include only host/ headers, the library's public headers and the
# generated version header: no header of a core folder (every folder under
# src/, the grid method's src/harmonic/ included) and not src/records.h. The
# folders are listed from src/ itself, so a new one is covered without editing
# this file. The host layer reaches the grid method only through
# include/quellmark_grid.h: no host file includes src/harmonic.
# Usage: cmake -DSOURCE=<project root> -P check_front_end_includes.cmake
file(GLOB core_entries LIST_DIRECTORIES true RELATIVE ${SOURCE}/src ${SOURCE}/src/*)
set(core_folders "")
set(core_headers "")
foreach(entry IN LISTS core_entries)
  if(IS_DIRECTORY ${SOURCE}/src/${entry})
    list(APPEND core_folders ${entry})
  elseif(entry MATCHES "\\.h$")
    string(REPLACE "." "\\." escaped ${entry})
    list(APPEND core_headers ${escaped})
  endif()
endforeach()
if(NOT core_folders)
  message(FATAL_ERROR "no core folders under ${SOURCE}/src")
endif()
list(JOIN core_folders "|" folders)
set(pattern "^[ \t]*#[ \t]*include[ \t]*[\"<](${folders})/")
if(core_headers)
  list(JOIN core_headers "|" headers)
  string(APPEND pattern "|^[ \t]*#[ \t]*include[ \t]*[\"<](${headers})[\">]")
endif()

set(bad "")
foreach(front IN ITEMS cli python orthanc)
  file(GLOB_RECURSE files ${SOURCE}/${front}/*.cpp ${SOURCE}/${front}/*.cc
                          ${SOURCE}/${front}/*.h ${SOURCE}/${front}/*.hpp)
  foreach(f IN LISTS files)
    file(STRINGS ${f} lines REGEX "${pattern}")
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
