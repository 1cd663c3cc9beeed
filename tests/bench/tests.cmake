# bench/run.sh's own machinery (no benchmark is built or run): a step that
# hangs with every signal blocked and a step that fails are ended and named,
# the run goes on and the summary counts its figures.
add_test(NAME bench_run_sh COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run_sh_test.sh ${CMAKE_CURRENT_BINARY_DIR}/bench_run_sh)
set_tests_properties(bench_run_sh PROPERTIES TIMEOUT 90)
