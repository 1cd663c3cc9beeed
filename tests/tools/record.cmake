# senvora-capture --record, replayed by the runner: frame files compared.
if(TARGET senvora-emu AND TARGET senvora-capture)
  add_test(NAME record_replay_tool
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/record_replay_test.sh
            $<TARGET_FILE:senvora-emu> $<TARGET_FILE:senvora-capture>)
  # The sanitizers' options, not the preloads: the runner sets those itself.
  set(_senvora_record_env ${SENVORA_EMU_TEST_ENV})
  list(FILTER _senvora_record_env EXCLUDE REGEX "^LD_PRELOAD=")
  set_tests_properties(record_replay_tool PROPERTIES TIMEOUT 180 ENVIRONMENT "${_senvora_record_env}"
    PASS_REGULAR_EXPRESSION "record and replay: ok")
endif()
