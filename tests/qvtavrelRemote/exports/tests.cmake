# Client export group tests in an executable of their own (fixture: ../client/export_group.h).
# Kept apart from the client suite: with this file in it, LeakSanitizer's tracer (GCC 12) crashed
# at the exit of a passing session-open test while scanning the pipe layer's thread.
add_dependencies(${QV_TEST_TARGET} served_driver qvtavrelRemote)
