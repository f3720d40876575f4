# The tool's harmonic method on the real chest radiograph, end to end.
# Included from this folder's CMakeLists.txt; the radiographs' folder is named
# in host/imageio/tests.
find_package(nlohmann_json 3 REQUIRED CONFIG)
add_executable(quellmark_tool_harmonic_tests ${CMAKE_CURRENT_SOURCE_DIR}/tool_harmonic_test.cpp)
target_compile_definitions(quellmark_tool_harmonic_tests PRIVATE
  QUELLMARK_TEST_DATA_DIR="${QUELLMARK_TEST_DATA_DIR}"
  QUELLMARK_TOOL="$<TARGET_FILE:quellmark_cli>")
target_link_libraries(quellmark_tool_harmonic_tests PRIVATE
  quellmark_host nlohmann_json::nlohmann_json GTest::gtest_main)
add_dependencies(quellmark_tool_harmonic_tests quellmark_cli)
gtest_discover_tests(quellmark_tool_harmonic_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 LABELS tool ENVIRONMENT "${QUELLMARK_DICOM_TEST_ENVIRONMENT}")
