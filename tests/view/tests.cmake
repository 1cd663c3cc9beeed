# Unit tests of senvora-view's own units (no board, no browser).
if(TARGET senvora_view_core)
  add_executable(view_frame_image_test ${CMAKE_CURRENT_LIST_DIR}/frame_image_test.cpp)
  target_include_directories(view_frame_image_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/c)
  target_compile_definitions(view_frame_image_test PRIVATE SENVORA_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  target_link_libraries(view_frame_image_test PRIVATE senvora_view_core GTest::gtest GTest::gtest_main)
  add_test(NAME view_frame_image_test COMMAND view_frame_image_test)
  add_executable(view_pixel_probe_test ${CMAKE_CURRENT_LIST_DIR}/pixel_probe_test.cpp)
  target_link_libraries(view_pixel_probe_test PRIVATE senvora_view_core GTest::gtest GTest::gtest_main)
  add_test(NAME view_pixel_probe_test COMMAND view_pixel_probe_test)
  set_tests_properties(view_pixel_probe_test PROPERTIES TIMEOUT 60)
endif()

# The command line: help, and the usage errors that end it at once (exit 1).
if(TARGET senvora-view)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/view_broken.lua "function broken(v\n")
  foreach(_case
      "help|--help|Usage: senvora-view .*--listen ADDR:PORT"
      "unknown_option|--bogus|unknown option '--bogus'"
      "bad_number|--width=0x|invalid width"
      "missing_regs|--regs=/nonexistent/regs.txt|cannot read register file '/nonexistent/regs.txt'"
      "endless_regs|--regs=/dev/zero|register file '/dev/zero' is a character device"
      "folder_regs|--regs=/|register file '/' is a directory"
      "broken_script|--controls=${CMAKE_CURRENT_BINARY_DIR}/view_broken.lua|does not load")
    string(REPLACE "|" ";" _parts "${_case}")
    list(GET _parts 0 _name)
    list(GET _parts 1 _arg)
    list(GET _parts 2 _expect)
    add_test(NAME view_cli_${_name} COMMAND $<TARGET_FILE:senvora-view> ${_arg})
    set_tests_properties(view_cli_${_name} PROPERTIES PASS_REGULAR_EXPRESSION "${_expect}")
  endforeach()
endif()

# senvora-view through HTTP against emulated boards (test_view_http.py).
if(TARGET senvora-view AND TARGET senvora_emu)
  set(_view_http_env "PYTHONPATH=${PROJECT_SOURCE_DIR}/emulator/python" "PYTHONDONTWRITEBYTECODE=1"
      "SENVORA_VIEWER=$<TARGET_FILE:senvora-view>" ${SENVORA_EMU_TEST_ENV})
  if(SENVORA_SANITIZE STREQUAL "address")
    list(APPEND _view_http_env "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"
                               "SENVORA_VIEWER_ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1")
  endif()
  add_test(NAME view_http
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/test_view_http.py
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(view_http PROPERTIES ENVIRONMENT "${_view_http_env}" TIMEOUT 300)
endif()
