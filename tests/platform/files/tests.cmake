# The helper process of the cross-process file-lock tests.
qv_test_helper(qvtest_lock_helper SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers/lock_helper.cpp)
# The helper process of the cross-process file-mapping tests.
qv_test_helper(qvtest_mapping_helper SOURCES ${CMAKE_CURRENT_LIST_DIR}/helpers/mapping_helper.cpp)
