# The session manager's stand-in and its host, installed into each test's root.
add_dependencies(${QV_TEST_TARGET} qvKRSessionMgrAPI qvKRSessionHost)
