# Unit tests of senvora-view's own units (no board, no browser).
if(TARGET senvora_view_core)
  add_executable(view_frame_image_test ${CMAKE_CURRENT_LIST_DIR}/frame_image_test.cpp)
  target_link_libraries(view_frame_image_test PRIVATE senvora_view_core GTest::gtest GTest::gtest_main)
  add_test(NAME view_frame_image_test COMMAND view_frame_image_test)
endif()

# The command line: help, and the usage errors that end it at once (exit 1).
if(TARGET senvora-view)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/view_broken.lua "function broken(v\n")
  foreach(_case
      "help|--help|Usage: senvora-view .*--listen ADDR:PORT"
      "unknown_option|--bogus|unknown option '--bogus'"
      "bad_number|--width=0x|invalid width"
      "missing_regs|--regs=/nonexistent/regs.txt|cannot read register file '/nonexistent/regs.txt'"
      "broken_script|--controls=${CMAKE_CURRENT_BINARY_DIR}/view_broken.lua|does not load")
    string(REPLACE "|" ";" _parts "${_case}")
    list(GET _parts 0 _name)
    list(GET _parts 1 _arg)
    list(GET _parts 2 _expect)
    add_test(NAME view_cli_${_name} COMMAND $<TARGET_FILE:senvora-view> ${_arg})
    set_tests_properties(view_cli_${_name} PROPERTIES PASS_REGULAR_EXPRESSION "${_expect}")
  endforeach()
endif()
