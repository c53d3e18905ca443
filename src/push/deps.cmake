# Notifications talk to the desktop's notification service over D-Bus; the calls are awaited.
find_package(QCoro6 REQUIRED COMPONENTS DBus)
target_link_libraries(${AREA_TARGET} PUBLIC QCoro6::DBus)
