# The header-only C++ layer (include/senvora/senvora.hpp) on emulated boards:
# GoogleTest, and a program built without exceptions.
if(TARGET senvora_emu)
  add_executable(cpp_senvora_hpp_test ${CMAKE_CURRENT_LIST_DIR}/senvora_hpp_test.cpp)
  target_link_libraries(cpp_senvora_hpp_test PRIVATE senvora senvora_emu GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(cpp_senvora_hpp_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../c/emu ${CMAKE_CURRENT_LIST_DIR}/../c
    ${PROJECT_SOURCE_DIR}/emulator)
  target_compile_definitions(cpp_senvora_hpp_test PRIVATE SENVORA_TEST_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/../data")
  add_test(NAME cpp_senvora_hpp_test COMMAND cpp_senvora_hpp_test)
  set_tests_properties(cpp_senvora_hpp_test PROPERTIES ENVIRONMENT "${SENVORA_EMU_TEST_ENV}" TIMEOUT 300)

  add_executable(cpp_noexcept_example ${CMAKE_CURRENT_LIST_DIR}/noexcept_example.cpp)
  target_link_libraries(cpp_noexcept_example PRIVATE senvora)
  target_compile_options(cpp_noexcept_example PRIVATE -fno-exceptions)
  if(TARGET senvora-emu)
    add_test(NAME cpp_noexcept_example
             COMMAND $<TARGET_FILE:senvora-emu> --board usb2 -- $<TARGET_FILE:cpp_noexcept_example>)
    set_tests_properties(cpp_noexcept_example PROPERTIES TIMEOUT 120 PASS_REGULAR_EXPRESSION "frame 2: 307200 bytes")
  endif()
endif()
