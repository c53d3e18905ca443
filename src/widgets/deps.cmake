# QR codes: libqrencode from the system.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
target_link_libraries(${AREA_TARGET} PRIVATE PkgConfig::QRENCODE)
# QR decoding for the code scanner: ZXing-C++ from the system.
find_package(ZXing REQUIRED)
target_link_libraries(${AREA_TARGET} PRIVATE ZXing::ZXing)
# The emoji sheet's table, generated at build time from the system's Unicode emoji test file.
set(QUORVEL_EMOJI_TEST /usr/share/unicode/emoji/emoji-test.txt CACHE FILEPATH "The Unicode emoji test file")
set(_emoji_generated ${CMAKE_CURRENT_BINARY_DIR}/generated/widgets)
set(_emoji_table ${_emoji_generated}/emoji_data.inc)
add_custom_command(OUTPUT ${_emoji_table}
  COMMAND ${CMAKE_COMMAND} -DIN=${QUORVEL_EMOJI_TEST} -DOUT=${_emoji_table}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/widgets/emoji_data.cmake
  DEPENDS ${QUORVEL_EMOJI_TEST} ${CMAKE_CURRENT_SOURCE_DIR}/widgets/emoji_data.cmake
  COMMENT "Generating the emoji table"
  VERBATIM)
file(MAKE_DIRECTORY ${_emoji_generated})
target_sources(${AREA_TARGET} PRIVATE ${_emoji_table})
target_include_directories(${AREA_TARGET} PRIVATE ${_emoji_generated})
