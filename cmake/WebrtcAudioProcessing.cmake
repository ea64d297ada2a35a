# Finds WebRTC's audio processing module and defines the target webrtc_audio_processing.
#
# Preferred: the real version 2 through pkg-config (webrtc-audio-processing-2), as
# distributions that ship it provide. Otherwise the static library that
# scripts/build-webrtc-apm.sh builds from Debian's libtgowt sources, found through
# WEBRTC_APM_ROOT (its install prefix for this toolchain). Without either, nothing is
# defined and loopcap is built without echo cancellation.
set(WEBRTC_APM_ROOT "" CACHE PATH "Install prefix of the audio processing module built by scripts/build-webrtc-apm.sh")

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND NOT WEBRTC_APM_ROOT)
  pkg_check_modules(WEBRTC_APM_PC QUIET IMPORTED_TARGET webrtc-audio-processing-2)
  if(WEBRTC_APM_PC_FOUND)
    add_library(webrtc_audio_processing INTERFACE)
    target_link_libraries(webrtc_audio_processing INTERFACE PkgConfig::WEBRTC_APM_PC)
    message(STATUS "audio processing module: pkg-config webrtc-audio-processing-2")
    return()
  endif()
endif()

if(WEBRTC_APM_ROOT AND EXISTS ${WEBRTC_APM_ROOT}/lib/libwebrtc_apm.a)
  add_library(webrtc_audio_processing INTERFACE)
  target_include_directories(webrtc_audio_processing SYSTEM INTERFACE ${WEBRTC_APM_ROOT}/include)
  target_link_libraries(webrtc_audio_processing INTERFACE ${WEBRTC_APM_ROOT}/lib/libwebrtc_apm.a)
  target_compile_definitions(webrtc_audio_processing INTERFACE
    WEBRTC_APM_DEBUG_DUMP=0 RTC_DISABLE_LOGGING)
  if(WIN32)
    # abseil was cross-built into the same prefix.
    set(absl_DIR ${WEBRTC_APM_ROOT}/lib/cmake/absl)
    target_compile_definitions(webrtc_audio_processing INTERFACE WEBRTC_WIN NOMINMAX
                               WIN32_LEAN_AND_MEAN)
    target_link_libraries(webrtc_audio_processing INTERFACE winmm)
  else()
    target_compile_definitions(webrtc_audio_processing INTERFACE WEBRTC_POSIX WEBRTC_LINUX)
  endif()
  find_package(absl REQUIRED)
  target_link_libraries(webrtc_audio_processing INTERFACE absl::optional absl::strings
                        absl::synchronization absl::flat_hash_map absl::base)
  message(STATUS "audio processing module: ${WEBRTC_APM_ROOT}")
else()
  message(STATUS "audio processing module: not found; echo cancellation is not built")
endif()
