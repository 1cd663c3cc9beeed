# The script controller's unit test once more under valgrind's leak checker:
# every interpreter the controller creates must be released again. Plain
# builds only (the sanitizer builds check leaks themselves).
find_program(SENVORA_VALGRIND valgrind)
if(SENVORA_VALGRIND AND "${SENVORA_SANITIZE}" STREQUAL "" AND TARGET unit_controller_test)
  add_test(NAME unit_controller_test_valgrind
           COMMAND ${SENVORA_VALGRIND} --leak-check=full --error-exitcode=1 --errors-for-leak-kinds=definite,indirect,possible
                   $<TARGET_FILE:unit_controller_test>)
endif()
