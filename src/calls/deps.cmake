# The real WebRTC stack: GStreamer's webrtcbin with libnice, the SDP and app libraries, and raw video
# frames for the renderers.
pkg_check_modules(GSTREAMER REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-app-1.0 gstreamer-video-1.0)
target_link_libraries(${AREA_TARGET} PRIVATE PkgConfig::GSTREAMER)
