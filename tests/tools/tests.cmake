# The capture tool's test (c/emu/capture_tool_test.cpp) runs the built tool
# as a child process and decodes the PNG files it writes.
if(TARGET emu_capture_tool_test)
  find_package(PNG REQUIRED)
  target_compile_definitions(emu_capture_tool_test PRIVATE
    SENVORA_CAPTURE_TOOL="$<TARGET_FILE:senvora-capture>")
  target_link_libraries(emu_capture_tool_test PRIVATE PNG::PNG)
  add_dependencies(emu_capture_tool_test senvora-capture)
endif()
