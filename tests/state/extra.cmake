# The application-state tests run the local relay in-process and the headless client as programs.
target_link_libraries(${AREA_TEST_TARGET} PRIVATE quorvel_relay_core)
target_compile_definitions(${AREA_TEST_TARGET} PRIVATE QUORVEL_HEADLESS_EXE="$<TARGET_FILE:quorvel-headless>")
add_dependencies(${AREA_TEST_TARGET} quorvel-headless)
# The outbox tests kill and start the relay as a program of its own.
target_compile_definitions(${AREA_TEST_TARGET} PRIVATE QUORVEL_RELAY_EXE="$<TARGET_FILE:quorvel-relay>")
add_dependencies(${AREA_TEST_TARGET} quorvel-relay)
