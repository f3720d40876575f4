# DICOM input and output for the host layer: DCMTK parses and writes data
# sets and decodes JPEG; CharLS decodes JPEG-LS, OpenJPEG JPEG 2000; zlib
# inflates deflated data sets (RLE is decoded by the module itself).
# Debian's DCMTK ships a CMake config with imported targets that carry the
# include directory.
find_package(DCMTK REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
pkg_check_modules(OPENJPEG REQUIRED IMPORTED_TARGET GLOBAL libopenjp2)
# CharLS 2 (JPEG-LS): its headers only; the library is loaded at run time
# in a scope of its own (see dicom_read.cpp), never linked.
pkg_check_modules(CHARLS REQUIRED charls)
find_package(ZLIB REQUIRED)

# The sources, for targets that compile them with their own instrumentation
# (the DICOM fuzzer).
set(QUELLMARK_DICOM_IO_SOURCES ${CMAKE_CURRENT_LIST_DIR}/dicom_walk.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dicom_codestream.cpp ${CMAKE_CURRENT_LIST_DIR}/dicom_read.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dicom_write.cpp)
set(QUELLMARK_DICOM_IO_LIBRARIES DCMTK::dcmdata DCMTK::dcmjpeg DCMTK::oflog
    DCMTK::ofstd PkgConfig::OPENJPEG ZLIB::ZLIB quellmark_version ${CMAKE_DL_LIBS})

if(NOT TARGET quellmark_dicom_io)
  add_library(quellmark_dicom_io STATIC ${QUELLMARK_DICOM_IO_SOURCES})
  set_target_properties(quellmark_dicom_io PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(quellmark_dicom_io PUBLIC ${PROJECT_SOURCE_DIR})
  quellmark_strict_warnings(quellmark_dicom_io)
  target_link_libraries(quellmark_dicom_io PRIVATE ${QUELLMARK_DICOM_IO_LIBRARIES})
endif()
