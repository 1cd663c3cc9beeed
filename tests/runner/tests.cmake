# senvora-emu with any program: a library that starts a thread while being
# loaded, and stop signals; then a pipeline with every installed GStreamer
# plugin scanned.
if(NOT TARGET senvora-emu)
  return()
endif()
add_library(runner_loader_thread SHARED ${CMAKE_CURRENT_LIST_DIR}/loader_thread.c)
target_link_libraries(runner_loader_thread PRIVATE Threads::Threads)
add_executable(runner_dlopen_main ${CMAKE_CURRENT_LIST_DIR}/dlopen_main.c)
target_link_libraries(runner_dlopen_main PRIVATE ${CMAKE_DL_LIBS})
add_test(NAME emu_runner
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/runner_test.sh programs $<TARGET_FILE:senvora-emu>
          $<TARGET_FILE:runner_dlopen_main> $<TARGET_FILE:runner_loader_thread>)
# The runner's own sanitizer options (suppressions for the libraries that
# are not instrumented); it puts the preloads into the command's environment.
set(_runner_env ${SENVORA_EMU_TEST_ENV})
list(FILTER _runner_env EXCLUDE REGEX "^LD_PRELOAD=")
set_tests_properties(emu_runner PROPERTIES TIMEOUT 300 ENVIRONMENT "${_runner_env}")
# Plain builds: scanning every installed plugin under a sanitizer reports
# other projects' leaks and races.
if(TARGET gstsenvora AND NOT SENVORA_SANITIZE)
  add_test(NAME gst_every_plugin_under_emu
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/runner_test.sh gst $<TARGET_FILE:senvora-emu>
            ${SENVORA_GST_PLUGIN_DIR} ${CMAKE_CURRENT_BINARY_DIR}/runner-gst)
  set_tests_properties(gst_every_plugin_under_emu PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
