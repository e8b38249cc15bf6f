# The peer process of the multi-process transport tests.
qv_test_helper(transport_peer SOURCES ${dir}/helpers/transport_peer.cpp)
