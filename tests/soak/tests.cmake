# The soak test: long streaming with injected faults (tests/soak/soak_test.cpp).
# Not registered with ctest; `make soak` runs build-asan/tests/soak_test.
# It re-executes itself with the emulator environment recorded here, so it
# can be started directly.
if(TARGET senvora_emu)
  add_executable(soak_test ${CMAKE_CURRENT_SOURCE_DIR}/soak/soak_test.cpp)
  target_link_libraries(soak_test PRIVATE senvora senvora_emu Threads::Threads)
  target_include_directories(soak_test PRIVATE ${PROJECT_SOURCE_DIR}/emulator)
  set(_soak_asan "")
  set(_soak_lsan "")
  set(_soak_tsan "")
  if(SENVORA_SANITIZE STREQUAL "address")
    set(_soak_asan "verify_asan_link_order=0:detect_leaks=1")
    # No suppressions: the soak runs glib with G_SLICE=always-malloc, so
    # glib's and umockdev's one-time allocations stay reachable through their
    # globals and a lost GObject (an ioctl record, say) is reported at exit.
  elseif(SENVORA_SANITIZE STREQUAL "thread")
    set(_soak_tsan "suppressions=${PROJECT_SOURCE_DIR}/emulator/tsan.supp:report_signal_unsafe=0")
  endif()
  target_compile_definitions(soak_test PRIVATE
    "SENVORA_SOAK_PRELOAD=\"${SENVORA_EMU_PRELOAD_ENV}\""
    "SENVORA_SOAK_EMU_LIB=\"$<TARGET_FILE:senvora_emu>\""
    "SENVORA_SOAK_ASAN_OPTIONS=\"${_soak_asan}\""
    "SENVORA_SOAK_LSAN_OPTIONS=\"${_soak_lsan}\""
    "SENVORA_SOAK_TSAN_OPTIONS=\"${_soak_tsan}\"")
  set_target_properties(soak_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
