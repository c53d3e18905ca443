# QR codes: libqrencode from the system.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
target_link_libraries(${AREA_TARGET} PRIVATE PkgConfig::QRENCODE)
# QR decoding for the code scanner: ZXing-C++ from the system.
find_package(ZXing REQUIRED)
target_link_libraries(${AREA_TARGET} PRIVATE ZXing::ZXing)
