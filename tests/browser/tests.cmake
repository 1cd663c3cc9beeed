# Browser tests of senvora-view: harness.py owns the emulated boards, starts
# the viewer and runs view_test.mjs (Node + playwright-core, pinned in
# package-lock.json and installed by tools/install-deps.sh) in Debian's
# headless Chromium. One ctest per scenario; each keeps its screenshot in
# <build>/tests/browser/<scenario>/screenshot.png. Exit 77: Node or
# Chromium not installed.
if(TARGET senvora-view AND TARGET senvora_emu)
  set(_view_env "PYTHONPATH=${PROJECT_SOURCE_DIR}/emulator/python" "PYTHONDONTWRITEBYTECODE=1"
      ${SENVORA_EMU_TEST_ENV})
  if(SENVORA_SANITIZE STREQUAL "address")
    # The interpreter keeps its memory to the end: no leak check there; the
    # viewer gets its own options (harness.py).
    list(APPEND _view_env "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"
                          "SENVORA_VIEWER_ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1")
  endif()
  foreach(_view_scenario basic token mismatch fast)
    add_test(NAME browser_view_${_view_scenario}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/harness.py
              --viewer $<TARGET_FILE:senvora-view> --scenario ${_view_scenario}
              --out ${CMAKE_CURRENT_BINARY_DIR}/browser/${_view_scenario})
    set_tests_properties(browser_view_${_view_scenario} PROPERTIES
      ENVIRONMENT "${_view_env}"
      SKIP_RETURN_CODE 77
      TIMEOUT 600)
  endforeach()
endif()
