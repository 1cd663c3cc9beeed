# Fuzz targets of the frame assemblers and the script controller.
#
# Every build: replay_<target> feeds the committed corpus
# (fuzz/corpus/<target>/) to the target's entry point; ctest runs it as
# fuzz_replay_<target>. Built with any compiler, linked with the library
# objects.
#
# With -DSENVORA_BUILD_FUZZ=ON and clang: the libFuzzer binaries
# <build>/fuzz/<target>, each compiled together with its own instrumented copy
# of the library sources (ASan, UBSan and coverage). Run them by hand, e.g.
#   build-fuzz/fuzz/fuzz_marker -max_total_time=300 -close_fd_mask=1 \
#       /tmp/marker-work tests/fuzz/corpus/fuzz_marker
# and copy any crash input into the corpus under a name saying what it covers.
set(SENVORA_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
set(SENVORA_FUZZ_TARGETS fuzz_marker fuzz_header fuzz_lua)

foreach(t ${SENVORA_FUZZ_TARGETS})
  add_executable(replay_${t} ${SENVORA_FUZZ_DIR}/${t}.cpp ${SENVORA_FUZZ_DIR}/replay_main.cpp)
  target_link_libraries(replay_${t} PRIVATE senvora_core)
  target_include_directories(replay_${t} PRIVATE ${SENVORA_FUZZ_DIR})
  add_test(NAME fuzz_replay_${t} COMMAND replay_${t} ${SENVORA_FUZZ_DIR}/corpus/${t})
  set_tests_properties(fuzz_replay_${t} PROPERTIES TIMEOUT 300)
endforeach()

if(SENVORA_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "SENVORA_BUILD_FUZZ needs clang; only the corpus replay is built")
  elseif(SENVORA_SANITIZE STREQUAL "thread")
    message(WARNING "SENVORA_BUILD_FUZZ does not combine with a thread-sanitizer build")
  else()
    get_target_property(_core_dir senvora_core SOURCE_DIR)
    get_target_property(_core_srcs senvora_core SOURCES)
    get_target_property(_core_defs senvora_core COMPILE_DEFINITIONS)
    get_target_property(_core_incs senvora_core INCLUDE_DIRECTORIES)
    set(_core_abs)
    foreach(s ${_core_srcs})
      if(IS_ABSOLUTE ${s})
        list(APPEND _core_abs ${s})
      else()
        list(APPEND _core_abs ${_core_dir}/${s})
      endif()
    endforeach()
    set(_fuzz_flags -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -g)
    foreach(t ${SENVORA_FUZZ_TARGETS})
      add_executable(${t} ${SENVORA_FUZZ_DIR}/${t}.cpp ${_core_abs})
      target_compile_options(${t} PRIVATE ${_fuzz_flags})
      target_link_options(${t} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_compile_definitions(${t} PRIVATE ${_core_defs})
      target_include_directories(${t} PRIVATE ${_core_incs} ${SENVORA_FUZZ_DIR})
      target_link_libraries(${t} PRIVATE PkgConfig::LIBUSB PkgConfig::LUA)
      set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    endforeach()
  endif()
endif()
