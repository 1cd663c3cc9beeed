# The capture tool's test (c/emu/capture_tool_test.cpp) runs the built tool
# as a child process and decodes the PNG files it writes.
if(TARGET emu_capture_tool_test)
  find_package(PNG REQUIRED)
  target_compile_definitions(emu_capture_tool_test PRIVATE
    SENVORA_CAPTURE_TOOL="$<TARGET_FILE:senvora-capture>"
    SENVORA_USB2_VID_FOR_TEST=${SENVORA_USB2_VID})
  target_link_libraries(emu_capture_tool_test PRIVATE PNG::PNG)
  add_dependencies(emu_capture_tool_test senvora-capture)
endif()

# The Python preview example, without a display: it saves the frames.
if(TARGET senvora-emu AND TARGET SenvoraSDK AND NOT SENVORA_SANITIZE)
  add_test(NAME preview_example
    COMMAND $<TARGET_FILE:senvora-emu> --board usb2 --
            ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/examples/preview.py --save -n 2
            -o ${CMAKE_CURRENT_BINARY_DIR}/preview)
  set_tests_properties(preview_example PROPERTIES
    ENVIRONMENT "PYTHONPATH=${SENVORA_PY_DIR}"
    PASS_REGULAR_EXPRESSION "saved [^\n]*preview_0001\\.(png|pgm)"
    TIMEOUT 120)
endif()

# The generated bash completion, run by bash; the generated man page,
# rendered by man with roff warnings on (a bad escape shows as a warning).
if(TARGET senvora-capture-docs-files)
  find_program(SENVORA_BASH bash)
  if(SENVORA_BASH)
    add_test(NAME capture_tool_completion
      COMMAND ${SENVORA_BASH} ${CMAKE_CURRENT_LIST_DIR}/completion_test.sh ${SENVORA_CAPTURE_COMPLETION})
  endif()
  find_program(SENVORA_MAN man)
  if(SENVORA_MAN)
    add_test(NAME capture_tool_man_page
      COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 ${SENVORA_MAN} --warnings -l ${SENVORA_CAPTURE_MAN})
    set_tests_properties(capture_tool_man_page PROPERTIES
      FAIL_REGULAR_EXPRESSION "warning:" PASS_REGULAR_EXPRESSION "EXIT STATUS")
  endif()
endif()

# The tools' shared units (tools/common): the loopback rule, the
# register-list reader, serial numbers, the picture of a frame (against the
# layout table every layer reads).
if(TARGET senvora_tools_image)
  add_executable(tools_common_test ${CMAKE_CURRENT_LIST_DIR}/common_test.cpp)
  target_include_directories(tools_common_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/c)
  target_compile_definitions(tools_common_test PRIVATE SENVORA_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  target_link_libraries(tools_common_test PRIVATE senvora_tools_image GTest::gtest GTest::gtest_main)
  add_test(NAME tools_common_test COMMAND tools_common_test)
  set_tests_properties(tools_common_test PROPERTIES TIMEOUT 60)
endif()
