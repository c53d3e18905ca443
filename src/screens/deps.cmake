# The licences page's table, generated at build time from the Debian copyright files of the packages
# the program links: each entry is "shown name|Debian package", and each package must be one that
# scripts/packages installs.
set(QUORVEL_LINKED_PACKAGES
  "Qt 6 (Core, GUI, Widgets, Network, D-Bus)|qt6-base-dev"
  "Qt SVG|qt6-svg-dev"
  "Qt Multimedia|qt6-multimedia-dev"
  "Qt Positioning|qt6-positioning-dev"
  "QCoro|qcoro-qt6-dev"
  "nlohmann::json|nlohmann-json3-dev"
  "libsodium|libsodium-dev"
  "OpenSSL|libssl-dev"
  "SQLCipher|libsqlcipher-dev"
  "libsecret|libsecret-1-dev"
  "libqrencode|libqrencode-dev"
  "ZXing-C++|libzxing-dev"
  "GStreamer|libgstreamer1.0-dev"
  "GStreamer Base Plugins|libgstreamer-plugins-base1.0-dev"
  "GStreamer Bad Plugins|libgstreamer-plugins-bad1.0-dev")
set(_licence_inputs "")
foreach(_entry IN LISTS QUORVEL_LINKED_PACKAGES)
  string(REGEX REPLACE "^.*\\|" "" _package "${_entry}")
  list(APPEND _licence_inputs /usr/share/doc/${_package}/copyright)
endforeach()
file(GLOB _package_lists ${QUORVEL_SOURCE_ROOT}/scripts/packages/*.txt)
set(_licences_generated ${CMAKE_CURRENT_BINARY_DIR}/generated/screens)
set(_licences_table ${_licences_generated}/licences_data.inc)
# A command line keeps no list: the entries travel joined by "^^".
string(REPLACE ";" "^^" _linked_escaped "${QUORVEL_LINKED_PACKAGES}")
add_custom_command(OUTPUT ${_licences_table}
  COMMAND ${CMAKE_COMMAND} "-DENTRIES=${_linked_escaped}" -DPACKAGES=${QUORVEL_SOURCE_ROOT}/scripts/packages
          -DOUT=${_licences_table} -P ${CMAKE_CURRENT_SOURCE_DIR}/screens/licences_data.cmake
  DEPENDS ${_licence_inputs} ${_package_lists} ${CMAKE_CURRENT_SOURCE_DIR}/screens/licences_data.cmake
          ${CMAKE_CURRENT_SOURCE_DIR}/screens/deps.cmake
  COMMENT "Generating the licences table"
  VERBATIM)
file(MAKE_DIRECTORY ${_licences_generated})
target_sources(${AREA_TARGET} PRIVATE ${_licences_table})
target_include_directories(${AREA_TARGET} PRIVATE ${_licences_generated})
