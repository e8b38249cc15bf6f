# The peer process of the multi-process pipe and security tests.
qv_test_helper(pipe_peer SOURCES ${dir}/helpers/pipe_peer.cpp)
