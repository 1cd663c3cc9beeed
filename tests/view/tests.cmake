# Unit tests of senvora-view's own units (no board, no browser).
if(TARGET senvora_view_core)
  add_executable(view_frame_image_test ${CMAKE_CURRENT_LIST_DIR}/frame_image_test.cpp)
  target_link_libraries(view_frame_image_test PRIVATE senvora_view_core GTest::gtest GTest::gtest_main)
  add_test(NAME view_frame_image_test COMMAND view_frame_image_test)
endif()
