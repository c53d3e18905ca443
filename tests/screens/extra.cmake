# The screens' flows run over real application states against the local relay, started in-process.
target_link_libraries(${AREA_TEST_TARGET} PRIVATE quorvel_relay_core)
# The call overlay runs on the real stack's own library too (the program loads it at the first call).
target_link_libraries(${AREA_TEST_TARGET} PRIVATE QuorvelGst)
