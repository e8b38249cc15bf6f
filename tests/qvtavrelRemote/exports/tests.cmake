# Client export group tests in an executable of their own (fixture: ../client/export_group.h).
# (It was split off to dodge a crash of the sanitized build's leak check at exit; that crash came
# from the sanitizer's reading of dynamic TLS, turned off in cmake/sanitizer_options.c.)
add_dependencies(${QV_TEST_TARGET} served_driver qvtavrelRemote)
