# The client application that ends while a close runs.
qv_test_helper(exiting_client SOURCES ${dir}/helpers/exiting_client.cpp)

# The scripted owner serves its sessions; the session manager's stand-in and its host start the
# out-of-process ones.
add_dependencies(${QV_TEST_TARGET} scripted_owner qvKRSessionMgrAPI qvKRSessionHost)
