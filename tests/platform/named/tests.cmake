# The helper process of the named-object and process tests.
qv_test_helper(qvtest_named_helper SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers/named_helper.cpp)
