# senvora-v4l2 without a loopback module: the format map and the device
# checks in process, and the command line through the built tool. The
# bridge into a real v4l2loopback device runs in the kernel suite
# (tests/kernel/v4l2_bridge.py).
if(TARGET senvora-v4l2)
  add_executable(v4l2_bridge_test ${CMAKE_CURRENT_LIST_DIR}/bridge_test.cpp
    ${PROJECT_SOURCE_DIR}/tools/v4l2/pixel_map.cpp ${PROJECT_SOURCE_DIR}/tools/v4l2/loopback.cpp)
  target_include_directories(v4l2_bridge_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/v4l2
    ${PROJECT_SOURCE_DIR}/tools/capture $<TARGET_PROPERTY:senvora,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(v4l2_bridge_test PRIVATE SENVORA_V4L2_TOOL="$<TARGET_FILE:senvora-v4l2>"
    SENVORA_V4L2_TEST_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  target_link_libraries(v4l2_bridge_test PRIVATE senvora_tools GTest::gtest GTest::gtest_main)
  add_dependencies(v4l2_bridge_test senvora-v4l2)
  add_test(NAME v4l2_bridge COMMAND v4l2_bridge_test)
  set_tests_properties(v4l2_bridge PROPERTIES TIMEOUT 120)
endif()

# The generated man page, rendered by man with roff warnings on.
if(TARGET senvora-v4l2-docs-files)
  find_program(SENVORA_MAN man)
  if(SENVORA_MAN)
    add_test(NAME v4l2_bridge_man_page
      COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 ${SENVORA_MAN} --warnings -l ${SENVORA_V4L2_MAN})
    set_tests_properties(v4l2_bridge_man_page PROPERTIES
      FAIL_REGULAR_EXPRESSION "warning:" PASS_REGULAR_EXPRESSION "EXIT STATUS")
  endif()
endif()
