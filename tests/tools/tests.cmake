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
