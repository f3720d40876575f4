# DICOM input and output for the host layer, on GDCM. Debian's GDCM package ships a
# CMake config (GDCMConfig.cmake); its imported targets carry the include
# directory, so UseGDCM.cmake (global include and link directories, and a
# search for VTK) is not needed.
find_package(GDCM 3.0 REQUIRED CONFIG)

add_library(quellmark_dicom_io STATIC ${CMAKE_CURRENT_SOURCE_DIR}/dicom_io.cpp)
set_target_properties(quellmark_dicom_io PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(quellmark_dicom_io PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(quellmark_dicom_io
  PRIVATE QUELLMARK_VERSION_STRING="${PROJECT_VERSION}")
# gdcmMSFF (images, readers, writers) brings gdcmDSED, gdcmDICT, gdcmIOD and
# gdcmCommon; the codecs (JPEG, JPEG-LS, JPEG 2000) are linked into it.
target_link_libraries(quellmark_dicom_io PRIVATE gdcmMSFF)
