# The QR tests scan the painted codes back with a decoder of their own.
find_package(ZXing REQUIRED)
target_link_libraries(${AREA_TEST_TARGET} PRIVATE ZXing::ZXing)

# The gallery renders every view of the kit in every theme, direction and
# scale; running it keeps it working as the kit grows.
add_test(NAME widgets.gallery
         COMMAND $<TARGET_FILE:gallery> ${CMAKE_BINARY_DIR}/gallery)
set_tests_properties(widgets.gallery PROPERTIES
  LABELS "${AREA_TEST_LABELS}"
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# The gallery's command line is tested by running it.
add_dependencies(${AREA_TEST_TARGET} gallery)
target_compile_definitions(${AREA_TEST_TARGET} PRIVATE QUORVEL_GALLERY_PATH="$<TARGET_FILE:gallery>")
