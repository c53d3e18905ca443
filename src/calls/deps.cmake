# The real WebRTC stack: GStreamer's webrtcbin with libnice, the SDP and app libraries, and raw video
# frames for the renderers. It is a library of its own that the application library loads when the
# first call needs it: GStreamer's dozen libraries stay out of every start of the program.
pkg_check_modules(GSTREAMER REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-app-1.0 gstreamer-video-1.0)
set(_gst_sources ${CMAKE_CURRENT_SOURCE_DIR}/calls/gst_rtc_backend.cpp ${CMAKE_CURRENT_SOURCE_DIR}/calls/gst_rtc_backend.h)
get_target_property(_calls_sources ${AREA_TARGET} SOURCES)
list(REMOVE_ITEM _calls_sources ${_gst_sources})
set_target_properties(${AREA_TARGET} PROPERTIES SOURCES "${_calls_sources}")
add_library(QuorvelGst SHARED ${_gst_sources})
target_compile_options(QuorvelGst PRIVATE ${QUORVEL_WARNINGS})
# It sees the calls area and the areas below it, as the area's own files do.
target_include_directories(QuorvelGst PRIVATE ${_root})
target_link_libraries(QuorvelGst PRIVATE App PkgConfig::GSTREAMER)
target_link_options(QuorvelGst PRIVATE -Wl,--no-undefined)
