# DICOM tests: the module's own (phantoms written with DCMTK and OpenJPEG,
# refusals of hostile files, derived instances) and the tool's (filter and detect on DICOM files, the two real
# radiographs). Included from this folder's CMakeLists.txt.
find_package(GTest REQUIRED)
find_package(TIFF REQUIRED)
find_package(DCMTK REQUIRED CONFIG)
find_package(JPEG REQUIRED)
include(GoogleTest)

# The two real radiographs are kept in the repository.
set(QUELLMARK_TEST_DATA_DIR "${PROJECT_SOURCE_DIR}/tests/data/radiographs" CACHE PATH
    "Folder holding RG1_J2KI.dcm and RG3_J2KR.dcm (their tests skip when absent)")
find_program(QUELLMARK_DCIODVFY dciodvfy)
if(NOT QUELLMARK_DCIODVFY)
  message(WARNING "dciodvfy (Debian dicom3tools) not found: the DICOM output checks will fail")
  set(QUELLMARK_DCIODVFY dciodvfy)
endif()

# Phantoms written with DCMTK's encoders (JPEG 2000 with OpenJPEG, JPEG
# baseline with libjpeg), attribute
# comparison and dciodvfy's verdict.
add_library(quellmark_dicom_phantom STATIC ${CMAKE_CURRENT_SOURCE_DIR}/dicom_phantom.cpp)
target_include_directories(quellmark_dicom_phantom PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
target_compile_definitions(quellmark_dicom_phantom
  PRIVATE QUELLMARK_DCIODVFY="${QUELLMARK_DCIODVFY}")
target_link_libraries(quellmark_dicom_phantom PUBLIC DCMTK::dcmdata DCMTK::dcmjpeg
  DCMTK::dcmjpls DCMTK::oflog DCMTK::ofstd PkgConfig::OPENJPEG JPEG::JPEG)

add_executable(quellmark_dicom_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/dicom_io_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tool_dicom_test.cpp)
target_compile_definitions(quellmark_dicom_tests PRIVATE
  QUELLMARK_TEST_DATA_DIR="${QUELLMARK_TEST_DATA_DIR}"
  QUELLMARK_VERSION_STRING="${PROJECT_VERSION}"
  QUELLMARK_TOOL="$<TARGET_FILE:quellmark_cli>")
target_link_libraries(quellmark_dicom_tests PRIVATE
  quellmark_dicom_io quellmark_dicom_phantom quellmark_core TIFF::TIFF GTest::gtest_main)
add_dependencies(quellmark_dicom_tests quellmark_cli)
# No leak suppressions: the reader owns every toolkit object it makes (the
# OpenJPEG decoder included, which the earlier toolkit leaked on a damaged
# codestream), so the sanitizer build checks these tests for leaks in full.
gtest_discover_tests(quellmark_dicom_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 LABELS dicom)
