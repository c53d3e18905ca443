# QR codes: libqrencode from the system.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
target_link_libraries(${AREA_TARGET} PRIVATE PkgConfig::QRENCODE)
