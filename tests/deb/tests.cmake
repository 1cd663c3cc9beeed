# The Debian packages: built with make deb's script, installed into a fresh
# Debian 12 root and used there with nothing from the build tree. Plain
# builds only (the packages are one build of their own, whatever this one
# is); it needs root, debootstrap and the packaging tools
# (tools/install-deps.sh --deb) and reports itself skipped without them.
if(NOT SENVORA_SANITIZE)
  add_test(NAME deb_install
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/deb-test)
  set_tests_properties(deb_install PROPERTIES TIMEOUT 2400 SKIP_RETURN_CODE 77)
endif()
