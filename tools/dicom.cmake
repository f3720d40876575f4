# DICOM input and output for the tool, on GDCM. Debian's GDCM package ships a
# CMake config (GDCMConfig.cmake); its imported targets carry the include
# directory, so UseGDCM.cmake (global include and link directories, and a
# search for VTK) is not needed.
find_package(GDCM 3.0 REQUIRED CONFIG)

add_library(quellmark_dicom_io STATIC ${CMAKE_CURRENT_SOURCE_DIR}/dicom_io.cpp)
target_include_directories(quellmark_dicom_io PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(quellmark_dicom_io
  PRIVATE QUELLMARK_VERSION_STRING="${PROJECT_VERSION}")
# gdcmMSFF (images, readers, writers) brings gdcmDSED, gdcmDICT, gdcmIOD and
# gdcmCommon; the codecs (JPEG, JPEG-LS, JPEG 2000) are linked into it.
target_link_libraries(quellmark_dicom_io PRIVATE gdcmMSFF)

if(QUELLMARK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # The two real radiographs sit beside the repository, here and in CI.
  set(QUELLMARK_TEST_DATA_DIR "${PROJECT_SOURCE_DIR}/../shared/data" CACHE PATH
      "Folder holding RG1_J2KI.dcm and RG3_J2KR.dcm (tests skip when absent)")
  find_program(QUELLMARK_DCIODVFY dciodvfy)
  if(NOT QUELLMARK_DCIODVFY)
    message(WARNING "dciodvfy (Debian dicom3tools) not found: the DICOM output checks will fail")
    set(QUELLMARK_DCIODVFY dciodvfy)
  endif()

  # GDCM-written phantoms and attribute comparison, for the module's tests
  # and the tool's DICOM tests.
  add_library(quellmark_dicom_phantom STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/dicom_phantom.cpp)
  target_include_directories(quellmark_dicom_phantom PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(quellmark_dicom_phantom
    PRIVATE QUELLMARK_DCIODVFY="${QUELLMARK_DCIODVFY}")
  target_link_libraries(quellmark_dicom_phantom PUBLIC gdcmMSFF)

  add_executable(quellmark_dicom_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/dicom_io_test.cpp)
  target_compile_definitions(quellmark_dicom_tests PRIVATE
    QUELLMARK_TEST_DATA_DIR="${QUELLMARK_TEST_DATA_DIR}"
    QUELLMARK_VERSION_STRING="${PROJECT_VERSION}")
  target_link_libraries(quellmark_dicom_tests PRIVATE
    quellmark_dicom_io quellmark_dicom_phantom GTest::gtest_main)
  gtest_discover_tests(quellmark_dicom_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endif()
