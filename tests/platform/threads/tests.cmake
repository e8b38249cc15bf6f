# A module with thread-local data, loaded by the helper that checks the end of such a process.
add_library(qvtest_tls_module SHARED ${dir}/helpers/tls_module.c)
set_target_properties(qvtest_tls_module PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QV_TEST_HELPER_DIR})
qv_test_helper(dynamic_tls_exit SOURCES ${dir}/helpers/dynamic_tls_exit.cpp)
add_dependencies(dynamic_tls_exit qvtest_tls_module)
