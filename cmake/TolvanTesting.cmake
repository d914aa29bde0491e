# tolvan_add_test(<name> LABEL unit|integration|e2e SOURCES ... [LIBS ...] [TIMEOUT s] [ENVIRONMENT ...])
# One GoogleTest executable, registered with CTest test by test under the given label.
include_guard(GLOBAL)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

function(tolvan_add_test name)
    cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
    if(NOT T_LABEL MATCHES "^(unit|integration|e2e)$")
        message(FATAL_ERROR "tolvan_add_test(${name}): LABEL must be unit, integration or e2e")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 60)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}
        TEST_PREFIX "${name}."
        PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENVIRONMENT}"
        DISCOVERY_TIMEOUT 30)
endfunction()
