# pytest suites of the Python module, one ctest per test_*.py file, run by
# Debian's interpreter against the module of this build. Emulated boards come
# from the emulator library loaded in-process (SENVORA_EMU_LIB), which needs
# the umockdev preload (SENVORA_EMU_TEST_ENV, from emulator/CMakeLists.txt).
if(TARGET SenvoraSDK)
  file(GLOB SENVORA_PY_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)

  set(_senvora_py_env
    "PYTHONPATH=${SENVORA_PY_DIR}:${PROJECT_SOURCE_DIR}/python:${PROJECT_SOURCE_DIR}/emulator/python"
    "PYTHONDONTWRITEBYTECODE=1"
    "SENVORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(TARGET senvora_emu)
    list(APPEND _senvora_py_env "SENVORA_EMU_LIB=$<TARGET_FILE:senvora_emu>")
  endif()
  if(TARGET senvora-emu)
    list(APPEND _senvora_py_env "SENVORA_EMU_RUNNER=$<TARGET_FILE:senvora-emu>")
  endif()
  if(TARGET senvora-capture)
    list(APPEND _senvora_py_env "SENVORA_CAPTURE_TOOL=$<TARGET_FILE:senvora-capture>")
  endif()
  if(TARGET senvora_emu)
    # The C layout of the emulator's records, for test_emu_layout.py.
    add_executable(emu_layout_probe ${CMAKE_CURRENT_LIST_DIR}/emu_layout_probe.cpp)
    target_include_directories(emu_layout_probe PRIVATE ${PROJECT_SOURCE_DIR}/emulator)
    list(APPEND _senvora_py_env "SENVORA_EMU_LAYOUT_PROBE=$<TARGET_FILE:emu_layout_probe>")
  endif()
  list(APPEND _senvora_py_env ${SENVORA_EMU_TEST_ENV})
  if(SENVORA_SANITIZE STREQUAL "address")
    # After the emulator's settings, which it overrides: the interpreter is
    # not instrumented and keeps memory to the end (no leak check).
    list(APPEND _senvora_py_env "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0")
  endif()

  foreach(_senvora_py_test ${SENVORA_PY_TESTS})
    get_filename_component(_senvora_py_name ${_senvora_py_test} NAME_WE)
    add_test(NAME python_${_senvora_py_name}
      COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${_senvora_py_test}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(python_${_senvora_py_name} PROPERTIES
      ENVIRONMENT "${_senvora_py_env}" TIMEOUT 600)
  endforeach()
endif()
