# DICOM input and output for the host layer: DCMTK parses and writes data
# sets and decodes JPEG, JPEG-LS and RLE; OpenJPEG decodes JPEG 2000; zlib
# inflates deflated data sets. Debian's DCMTK ships a CMake config with
# imported targets that carry the include directory.
find_package(DCMTK REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
pkg_check_modules(OPENJPEG REQUIRED IMPORTED_TARGET GLOBAL libopenjp2)
find_package(ZLIB REQUIRED)

# The sources, for targets that compile them with their own instrumentation
# (the DICOM fuzzer).
set(QUELLMARK_DICOM_IO_SOURCES ${CMAKE_CURRENT_LIST_DIR}/dicom_walk.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dicom_codestream.cpp ${CMAKE_CURRENT_LIST_DIR}/dicom_read.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dicom_write.cpp)
set(QUELLMARK_DICOM_IO_LIBRARIES DCMTK::dcmdata DCMTK::dcmjpeg DCMTK::dcmjpls DCMTK::oflog
    DCMTK::ofstd PkgConfig::OPENJPEG ZLIB::ZLIB)

if(NOT TARGET quellmark_dicom_io)
  add_library(quellmark_dicom_io STATIC ${QUELLMARK_DICOM_IO_SOURCES})
  set_target_properties(quellmark_dicom_io PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(quellmark_dicom_io PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(quellmark_dicom_io
    PRIVATE QUELLMARK_VERSION_STRING="${PROJECT_VERSION}")
  target_link_libraries(quellmark_dicom_io PRIVATE ${QUELLMARK_DICOM_IO_LIBRARIES})
endif()
