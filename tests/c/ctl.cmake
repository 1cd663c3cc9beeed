# The ctl test serves the runner's control channel in-process and runs the
# built runner's `ctl` client against it.
if(TARGET emu_ctl_test)
  target_link_libraries(emu_ctl_test PRIVATE senvora_emu_control)
  target_compile_definitions(emu_ctl_test PRIVATE SENVORA_EMU_RUNNER="$<TARGET_FILE:senvora-emu>")
  add_dependencies(emu_ctl_test senvora-emu)
endif()

# senvora-capture under the runner, unplugged with `senvora-emu ctl unplug 0`:
# its disconnect exit code.
if(TARGET senvora-emu AND TARGET senvora-capture)
  add_test(NAME ctl_unplug_capture
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/tools/ctl_unplug_test.sh
            $<TARGET_FILE:senvora-emu> $<TARGET_FILE:senvora-capture>)
  # The sanitizers' options, not the preloads: the runner sets those itself.
  set(_senvora_runner_env ${SENVORA_EMU_TEST_ENV})
  list(FILTER _senvora_runner_env EXCLUDE REGEX "^LD_PRELOAD=")
  set_tests_properties(ctl_unplug_capture PROPERTIES TIMEOUT 120 ENVIRONMENT "${_senvora_runner_env}"
    PASS_REGULAR_EXPRESSION "senvora-capture ended with exit code 7")
endif()
