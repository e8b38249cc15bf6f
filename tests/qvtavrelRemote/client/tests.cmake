# The scripted owner process of the client tests.
qv_test_helper(scripted_owner SOURCES ${dir}/helpers/scripted_owner.cpp)

# The owner process of the export group tests: serves the simulated driver and shows its call log.
qv_test_helper(served_driver SOURCES ${dir}/helpers/served_driver.cpp)

# The public header compiled as plain C, and the library whose exports it must declare.
add_library(qv_public_header_check OBJECT ${dir}/header_check.c)
target_include_directories(qv_public_header_check PRIVATE ${QV_PUBLIC_INCLUDE_DIR})
set_target_properties(qv_public_header_check PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(qv_public_header_check PRIVATE -Wall -Wextra -Werror -pedantic)
add_dependencies(qv_public_header_check qv_generated_code)
add_dependencies(${QV_TEST_TARGET} qv_public_header_check qvtavrelRemote)

# The simulated driver's header compiled as C beside the public header (C11: their typedefs agree).
add_library(qv_driver_header_check OBJECT ${dir}/driver_header_check.c)
target_include_directories(qv_driver_header_check PRIVATE ${QV_PUBLIC_INCLUDE_DIR}
                                                          ${CMAKE_SOURCE_DIR}/platform/standins/qvtavrel_64)
set_target_properties(qv_driver_header_check PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(qv_driver_header_check PRIVATE -Wall -Wextra -Werror -pedantic)
add_dependencies(qv_driver_header_check qv_generated_code)
add_dependencies(${QV_TEST_TARGET} qv_driver_header_check)

# The demo's programs: the demo test runs them in its own root, the session tests use its owner.
add_dependencies(${QV_TEST_TARGET} demo_setup demo_owner demo_client)
target_compile_definitions(${QV_TEST_TARGET} PRIVATE QV_EXAMPLES_DIR="${QV_EXAMPLES_OUTPUT_DIR}")

# The transport suite's peer plays a server of another user.
add_dependencies(${QV_TEST_TARGET} transport_peer)

# The application that forks children while it uses the library.
qv_test_helper(forking_client SOURCES ${dir}/helpers/forking_client.cpp)

# An application that registers fork handlers before it loads the library with dlopen: it links
# nothing of the system, only the public header's declarations and the shared library's path.
add_executable(atfork_application ${dir}/helpers/atfork_application.cpp)
target_include_directories(atfork_application PRIVATE ${CMAKE_SOURCE_DIR} ${QV_GENERATED_DIR})
target_link_libraries(atfork_application PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(atfork_application PRIVATE QV_LIBRARY_PATH="$<TARGET_FILE:qvtavrelRemote>")
add_dependencies(atfork_application qv_generated_code qvtavrelRemote)
qv_sanitized_executable(atfork_application)
set_target_properties(atfork_application PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QV_TEST_HELPER_DIR})
set_property(GLOBAL APPEND PROPERTY QV_TEST_HELPERS atfork_application)

# The fork-handler pattern test opens sessions out of process too.
add_dependencies(${QV_TEST_TARGET} qvKRSessionMgrAPI qvKRSessionHost)

# The application whose own threads hold glibc's stdio locks while it serves or uses sessions.
qv_test_helper(stdio_application SOURCES ${dir}/helpers/stdio_application.cpp)

# A pre-forking application whose forks are held up while its threads use the library.
qv_test_helper(prefork_application SOURCES ${dir}/helpers/prefork_application.cpp)
