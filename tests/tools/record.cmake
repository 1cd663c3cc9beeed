# senvora-capture --record, replayed by the runner: frame files compared.
if(TARGET senvora-emu AND TARGET senvora-capture)
  add_test(NAME record_replay_tool
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/record_replay_test.sh
            $<TARGET_FILE:senvora-emu> $<TARGET_FILE:senvora-capture>)
  set_tests_properties(record_replay_tool PROPERTIES TIMEOUT 180
    PASS_REGULAR_EXPRESSION "record and replay: ok")
endif()
