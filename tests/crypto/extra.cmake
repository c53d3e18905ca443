# The envelope fuzz target, built only with -DQUORVEL_FUZZ=ON and clang. It compiles the crypto and
# core sources itself so that libFuzzer's coverage instrumentation reaches the code under test.
if(QUORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUORVEL_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  file(GLOB _crypto_fuzz_sources CONFIGURE_DEPENDS
    ${QUORVEL_SOURCE_ROOT}/src/crypto/*.cpp ${QUORVEL_SOURCE_ROOT}/src/crypto/*.c
    ${QUORVEL_SOURCE_ROOT}/src/crypto/*.h ${QUORVEL_SOURCE_ROOT}/src/crypto/*.qrc
    ${QUORVEL_SOURCE_ROOT}/src/core/*.cpp ${QUORVEL_SOURCE_ROOT}/src/core/*.h)
  list(FILTER _crypto_fuzz_sources EXCLUDE REGEX "_test_seam\\.cpp$")
  add_executable(crypto_envelope_fuzz ${AREA_TEST_DIR}/fuzz/envelope_fuzz.cc ${_crypto_fuzz_sources})
  target_include_directories(crypto_envelope_fuzz PRIVATE ${QUORVEL_SOURCE_ROOT}/src)
  target_compile_definitions(crypto_envelope_fuzz PRIVATE QT_NO_KEYWORDS)
  target_compile_options(crypto_envelope_fuzz PRIVATE -fsanitize=fuzzer,address -fno-omit-frame-pointer)
  target_link_options(crypto_envelope_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  # clang 14 cannot build coroutines with UBSan, so it checks only the code that parses the input.
  set_source_files_properties(
    ${AREA_TEST_DIR}/fuzz/envelope_fuzz.cc
    ${QUORVEL_SOURCE_ROOT}/src/crypto/ratchet_session.cpp ${QUORVEL_SOURCE_ROOT}/src/crypto/double_ratchet.cpp
    ${QUORVEL_SOURCE_ROOT}/src/crypto/wire_fields.cpp ${QUORVEL_SOURCE_ROOT}/src/crypto/primitives.cpp
    ${QUORVEL_SOURCE_ROOT}/src/crypto/quorvel_identity.cpp ${QUORVEL_SOURCE_ROOT}/src/crypto/bip39.cpp
    ${QUORVEL_SOURCE_ROOT}/src/core/codec.cpp ${QUORVEL_SOURCE_ROOT}/src/core/json.cpp
    PROPERTIES COMPILE_OPTIONS "-fsanitize=undefined;-fno-sanitize-recover=undefined")
  target_link_libraries(crypto_envelope_fuzz PRIVATE
    Qt6::Core Qt6::Concurrent QCoro6::Core nlohmann_json::nlohmann_json PkgConfig::SODIUM OpenSSL::Crypto)
endif()
