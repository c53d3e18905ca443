# A test starts the quorvel program as the second instance that hands its links over.
target_compile_definitions(${AREA_TEST_TARGET} PRIVATE QUORVEL_HOST_EXE="$<TARGET_FILE:quorvel>")
add_dependencies(${AREA_TEST_TARGET} quorvel)

# The install step lays out the program, its library, the desktop entry and the icon.
add_test(NAME app.install COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_install.sh ${CMAKE_BINARY_DIR})
set_tests_properties(app.install PROPERTIES LABELS "${AREA_TEST_LABELS}")

# The root view over the real application state runs the local relay in-process.
target_link_libraries(${AREA_TEST_TARGET} PRIVATE quorvel_relay_core)
# The end-to-end test of the program makes its account with the headless client.
target_compile_definitions(${AREA_TEST_TARGET} PRIVATE QUORVEL_HEADLESS_EXE="$<TARGET_FILE:quorvel-headless>")
add_dependencies(${AREA_TEST_TARGET} quorvel-headless)
