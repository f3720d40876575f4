# The tool's DICOM tests: filter and detect on DICOM files and the two real
# radiographs, on phantoms from host/imageio/tests. Included from this
# folder's CMakeLists.txt.
find_package(GTest REQUIRED)
find_package(TIFF REQUIRED)
include(GoogleTest)

add_executable(quellmark_dicom_tests ${CMAKE_CURRENT_SOURCE_DIR}/tool_dicom_test.cpp)
target_compile_definitions(quellmark_dicom_tests PRIVATE
  QUELLMARK_TEST_DATA_DIR="${QUELLMARK_TEST_DATA_DIR}"
  QUELLMARK_TOOL="$<TARGET_FILE:quellmark_cli>")
target_link_libraries(quellmark_dicom_tests PRIVATE
  quellmark_host quellmark_dicom_io quellmark_dicom_phantom quellmark_core TIFF::TIFF GTest::gtest_main)
add_dependencies(quellmark_dicom_tests quellmark_cli)
gtest_discover_tests(quellmark_dicom_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 LABELS dicom)
