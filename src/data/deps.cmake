# The message database: SQLCipher, linked as a shared library (its static archive is not position
# independent). Its headers are included as <sqlcipher/sqlite3.h>; Qt's SQL module is never used.
find_library(QUORVEL_SQLCIPHER_LIBRARY NAMES sqlcipher REQUIRED)
target_link_libraries(${AREA_TARGET} PRIVATE ${QUORVEL_SQLCIPHER_LIBRARY})

# The secure store's keyring: the Secret Service through libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(${AREA_TARGET} PRIVATE PkgConfig::LIBSECRET)
