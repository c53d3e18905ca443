# The real-stack tests look into the media pipeline (counting buffers where the capture fans out).
find_package(PkgConfig REQUIRED)
pkg_check_modules(CALLS_TEST_GST REQUIRED IMPORTED_TARGET gstreamer-1.0)
target_link_libraries(${AREA_TEST_TARGET} PRIVATE PkgConfig::CALLS_TEST_GST)
# The real stack's own library (the program loads it at the first call).
target_link_libraries(${AREA_TEST_TARGET} PRIVATE QuorvelGst)
