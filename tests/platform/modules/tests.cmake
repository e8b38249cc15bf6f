# The program exports symbols of its own (as a host program that exports its run-time's entries
# does), so that GetProcAddress on the main program can be tested.
set_target_properties(${QV_TEST_TARGET} PROPERTIES ENABLE_EXPORTS ON)
