# The GStreamer plugin's tests: senvorasrc in pipelines on emulated boards
# (GoogleTest over the GStreamer API), and the pipelines of
# docs/gstreamer.md run with gst-launch-1.0 under senvora-emu.
if(NOT TARGET gstsenvora OR NOT TARGET senvora_emu)
  return()
endif()
pkg_check_modules(GST_TEST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0)

# The installed GStreamer plugins the tests use, and only those: a folder of
# links to them is the tests' whole system plugin path, so that no other
# installed plugin (a camera stack's, a tracer's) is loaded by a scan, where
# it can hang, leak or change an outcome. Elements: coreelements (capsfilter,
# fakesink, identity, queue, typefind), app (appsink), jpeg (jpegdec),
# videoconvertscale (videoconvert), compositor, matroska, rtp, rtpmanager
# (rtpjitterbuffer), udp, typefindfunctions and playback (the discoverer),
# avi (avimux).
pkg_get_variable(SENVORA_GST_SYSTEM_PLUGIN_DIR gstreamer-1.0 pluginsdir)
set(SENVORA_GST_TEST_PLUGINS coreelements app jpeg videoconvertscale compositor matroska
  rtp rtpmanager udp typefindfunctions playback avi)
set(SENVORA_GST_TEST_SYSTEM_DIR ${CMAKE_CURRENT_BINARY_DIR}/gst-system-plugins)
file(REMOVE_RECURSE ${SENVORA_GST_TEST_SYSTEM_DIR})
file(MAKE_DIRECTORY ${SENVORA_GST_TEST_SYSTEM_DIR})
foreach(p ${SENVORA_GST_TEST_PLUGINS})
  set(_f ${SENVORA_GST_SYSTEM_PLUGIN_DIR}/libgst${p}.so)
  if(EXISTS ${_f})
    file(CREATE_LINK ${_f} ${SENVORA_GST_TEST_SYSTEM_DIR}/libgst${p}.so SYMBOLIC)
  else()
    message(STATUS "GStreamer plugin ${_f} not found: tests that use its elements fail")
  endif()
endforeach()
set(SENVORA_GST_ONLY_ENV "GST_PLUGIN_SYSTEM_PATH_1_0=${SENVORA_GST_TEST_SYSTEM_DIR}"
  "GST_PLUGIN_SYSTEM_PATH=${SENVORA_GST_TEST_SYSTEM_DIR}")

# The environment of every plugin test: the plugin's own folder and the
# plugins above, a registry of the build's own (each run deletes it first),
# scanned in-process so that the sanitizer runtime covers the scan too.
set(SENVORA_GST_TEST_ENV ${SENVORA_EMU_TEST_ENV} ${SENVORA_GST_ONLY_ENV}
  "GST_PLUGIN_PATH=${SENVORA_GST_PLUGIN_DIR}"
  "GST_REGISTRY_FORK=no"
  "SENVORA_GST_TEST_DIR=${CMAKE_CURRENT_BINARY_DIR}")

if(SENVORA_SANITIZE STREQUAL "thread")
  # One suppression file for the process: the emulator's and GStreamer's.
  file(READ ${PROJECT_SOURCE_DIR}/emulator/tsan.supp _emu_supp)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/tsan-gst.supp _gst_supp)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tsan-gst-all.supp "${_emu_supp}${_gst_supp}")
  list(FILTER SENVORA_GST_TEST_ENV EXCLUDE REGEX "^TSAN_OPTIONS=")
  list(APPEND SENVORA_GST_TEST_ENV
    "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_BINARY_DIR}/tsan-gst-all.supp:report_signal_unsafe=0")
endif()

add_executable(gst_senvorasrc_test ${CMAKE_CURRENT_LIST_DIR}/senvorasrc_test.cpp)
target_link_libraries(gst_senvorasrc_test PRIVATE senvora senvora_emu PkgConfig::GST_TEST GTest::gtest Threads::Threads)
target_include_directories(gst_senvorasrc_test PRIVATE ${PROJECT_SOURCE_DIR}/emulator ${PROJECT_SOURCE_DIR}/tests/c)
target_compile_definitions(gst_senvorasrc_test PRIVATE SENVORA_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
add_dependencies(gst_senvorasrc_test gstsenvora)
if(SENVORA_SANITIZE STREQUAL "thread")
  # Under TSan the emulated board and GStreamer's uninstrumented threads run
  # some ten times slower: the cases here are those where buffers, their
  # slot memory and the element's state cross threads (the content, format
  # and timing cases run in the plain and ASan builds).
  # Three processes side by side, so that no one of them holds the slow
  # cases of the others (the queue case alone is about half the time).
  set(_tsan_cases
    "Senvorasrc.QueueOfFiftyBehindTheSourceDeliversEveryFrameIntact"
    "Senvorasrc.LostFrameMarksDiscontAndStatisticsAreReported:Senvorasrc.ErrorsSayWhatHappened:Senvorasrc.UnplugDuringStreamingIsAnError:Senvorasrc.BoardInUseIsAnError"
    "Senvorasrc.StateChanges:Senvorasrc.NumBuffersEndsWithEos:Senvorasrc.OtherThreadsCallWhileTheElementStartsStreamsAndStops")
  set(_i 0)
  foreach(_cases ${_tsan_cases})
    add_test(NAME gst_senvorasrc_part${_i} COMMAND gst_senvorasrc_test "--gtest_filter=${_cases}")
    set_tests_properties(gst_senvorasrc_part${_i} PROPERTIES TIMEOUT 900
      ENVIRONMENT "${SENVORA_GST_TEST_ENV};GST_REGISTRY=${CMAKE_CURRENT_BINARY_DIR}/gst-registry-senvorasrc-${_i}.bin")
    math(EXPR _i "${_i} + 1")
  endforeach()
else()
  # Two processes of half the cases each, side by side (each with its own
  # registry; no two cases share a file).
  set(_env ${SENVORA_GST_TEST_ENV})
  if(SENVORA_SANITIZE STREQUAL "address")
    # LeakSanitizer's tracer crashes at exit ("Tracer caught signal 11") when
    # it reads the threads' TLS of these GStreamer processes, after every case
    # has passed: leaks are checked without TLS as roots, with the emulator's
    # suppressions and the few this costs (lsan-gst.supp) in one file.
    file(READ ${PROJECT_SOURCE_DIR}/emulator/lsan.supp _emu_lsan)
    file(READ ${CMAKE_CURRENT_LIST_DIR}/lsan-gst.supp _gst_lsan)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/lsan-gst-all.supp "${_emu_lsan}\n${_gst_lsan}")
    list(TRANSFORM _env REPLACE "^LSAN_OPTIONS=.*$"
         "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_BINARY_DIR}/lsan-gst-all.supp:print_suppressions=0:use_tls=0")
  endif()
  foreach(i 0 1)
    add_test(NAME gst_senvorasrc_shard${i} COMMAND gst_senvorasrc_test)
    set_tests_properties(gst_senvorasrc_shard${i} PROPERTIES TIMEOUT 900
      ENVIRONMENT "${_env};GTEST_TOTAL_SHARDS=2;GTEST_SHARD_INDEX=${i};GST_REGISTRY=${CMAKE_CURRENT_BINARY_DIR}/gst-registry-senvorasrc-${i}.bin")
  endforeach()
endif()

# The device provider: the boards listed, plugged and unplugged.
add_executable(gst_device_provider_test ${CMAKE_CURRENT_LIST_DIR}/device_provider_test.cpp)
target_link_libraries(gst_device_provider_test PRIVATE senvora senvora_emu PkgConfig::GST_TEST GTest::gtest Threads::Threads)
target_include_directories(gst_device_provider_test PRIVATE ${PROJECT_SOURCE_DIR}/emulator)
add_dependencies(gst_device_provider_test gstsenvora)
add_test(NAME gst_device_provider COMMAND gst_device_provider_test)
set_tests_properties(gst_device_provider PROPERTIES TIMEOUT 300
  ENVIRONMENT "${SENVORA_GST_TEST_ENV};GST_REGISTRY=${CMAKE_CURRENT_BINARY_DIR}/gst-registry-provider.bin")

# The examples of docs/gstreamer.md, each in its own senvora-emu process
# (which puts the preloads, and the sanitizer runtime of this build, into
# the pipeline's environment itself). Not under TSan: gst-launch-1.0 and
# GStreamer are not instrumented, so the pipelines' threads show nothing of
# worth there (gst_senvorasrc covers the element under TSan).
if(NOT SENVORA_SANITIZE STREQUAL "thread")
  set(_doc_env ${SENVORA_GST_ONLY_ENV} "GST_PLUGIN_PATH=${SENVORA_GST_PLUGIN_DIR}" "GST_REGISTRY_FORK=no"
    "GST_REGISTRY=${CMAKE_CURRENT_BINARY_DIR}/gst-registry-doc.bin")
  foreach(e ${SENVORA_GST_TEST_ENV})
    if(NOT e MATCHES "^(LD_PRELOAD|GST_PLUGIN_PATH|GST_PLUGIN_SYSTEM_PATH|GST_PLUGIN_SYSTEM_PATH_1_0|GST_REGISTRY_FORK|SENVORA_GST_TEST_DIR)=")
      list(APPEND _doc_env "${e}")
    endif()
  endforeach()
  add_test(NAME gst_doc_pipelines
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/doc_pipelines.py
            --emu $<TARGET_FILE:senvora-emu> --doc ${PROJECT_SOURCE_DIR}/docs/gstreamer.md
            --work ${CMAKE_CURRENT_BINARY_DIR}/gst-doc)
  set_tests_properties(gst_doc_pipelines PROPERTIES TIMEOUT 900 ENVIRONMENT "${_doc_env}")
endif()

# The installed plugin (plain builds, like the installation test).
if(NOT SENVORA_SANITIZE)
  add_test(NAME gst_install COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/install_plugin.sh ${PROJECT_BINARY_DIR} ${CMAKE_COMMAND}
    ${PROJECT_SOURCE_DIR}/docs/gstreamer.md)
  set_tests_properties(gst_install PROPERTIES TIMEOUT 300 RUN_SERIAL ON ENVIRONMENT "${SENVORA_GST_ONLY_ENV}")
endif()

# Where the element places lost frames: a plain class, no GStreamer.
add_executable(gst_loss_account_test ${CMAKE_CURRENT_LIST_DIR}/loss_account_test.cpp
  ${PROJECT_SOURCE_DIR}/gstreamer/loss_account.cpp)
target_include_directories(gst_loss_account_test PRIVATE ${PROJECT_SOURCE_DIR}/gstreamer)
target_link_libraries(gst_loss_account_test PRIVATE GTest::gtest GTest::gtest_main)
add_test(NAME gst_loss_account COMMAND gst_loss_account_test)
set_tests_properties(gst_loss_account PROPERTIES TIMEOUT 60)
