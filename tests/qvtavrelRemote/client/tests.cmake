# The scripted owner process of the client tests.
qv_test_helper(scripted_owner SOURCES ${dir}/helpers/scripted_owner.cpp)

# The public header compiled as plain C, and the library whose exports it must declare.
add_library(qv_public_header_check OBJECT ${dir}/header_check.c)
target_include_directories(qv_public_header_check PRIVATE ${QV_PUBLIC_INCLUDE_DIR})
set_target_properties(qv_public_header_check PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(qv_public_header_check PRIVATE -Wall -Wextra -Werror -pedantic)
add_dependencies(qv_public_header_check qv_generated_code)
add_dependencies(${QV_TEST_TARGET} qv_public_header_check qvtavrelRemote)

# An owner of a simulated driver session that it serves to the client tests.
qv_test_helper(driver_owner SOURCES ${dir}/helpers/driver_owner.cpp)
