# A client process of the session server.
qv_test_helper(qvtest_session_client SOURCES ${dir}/helpers/session_client.cpp)
target_link_libraries(qvtest_session_client PRIVATE qv_test_service_calls)
