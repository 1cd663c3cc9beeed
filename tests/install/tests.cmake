# Installation: cmake --install into a temporary prefix, then programs built
# against the installed package with pkg-config and find_package(Senvora).
# Plain builds only: a sanitizer runtime would have to come first in every
# program linked against the installed library.
if(NOT SENVORA_SANITIZE)
  set(_senvora_emu_runner "")
  if(TARGET senvora-emu)
    set(_senvora_emu_runner $<TARGET_FILE:senvora-emu>)
  endif()
  set(_senvora_with_python OFF)
  if(SENVORA_BUILD_PYTHON)
    set(_senvora_with_python ON)
  endif()
  add_test(NAME install
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/install_test.sh
            ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${CMAKE_COMMAND}
            ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} ${Python3_EXECUTABLE}
            ${_senvora_with_python} ${_senvora_emu_runner})
  set_tests_properties(install PROPERTIES TIMEOUT 300 RUN_SERIAL ON)
  # The commands of docs/getting-started.md, run from the document.
  if(SENVORA_BUILD_PYTHON AND TARGET senvora-emu)
    add_test(NAME getting_started
      COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/getting_started_test.sh
              ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} $<TARGET_FILE:senvora-emu>)
    set_tests_properties(getting_started PROPERTIES TIMEOUT 900 RUN_SERIAL ON)
  endif()
  # pip's route into a throwaway venv of the build tree.
  if(SENVORA_BUILD_PYTHON AND TARGET senvora-emu)
    add_test(NAME install_pip
      COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/pip_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
              ${Python3_EXECUTABLE} $<TARGET_FILE:senvora-emu>)
    set_tests_properties(install_pip PROPERTIES TIMEOUT 300 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  endif()
endif()
