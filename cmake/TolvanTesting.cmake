# tolvan_add_test(<name> LABEL unit|integration|e2e SOURCES ... [LIBS ...] [TIMEOUT s] [ENVIRONMENT ...]
#                 [LAUNCHER command...] [PROPERTIES name value...])
# One GoogleTest executable, registered with CTest test by test under the given label. LAUNCHER
# runs every test (and the discovery) through a wrapper such as scripts/netns-run; PROPERTIES are
# further CTest properties of each test (RESOURCE_LOCK, ...).
include_guard(GLOBAL)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

function(tolvan_add_test name)
    cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;LAUNCHER;PROPERTIES" ${ARGN})
    if(NOT T_LABEL MATCHES "^(unit|integration|e2e)$")
        message(FATAL_ERROR "tolvan_add_test(${name}): LABEL must be unit, integration or e2e")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 60)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
    if(T_LAUNCHER)
        set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${T_LAUNCHER}")
    endif()
    # An empty value would vanish from the list and shift the next property into its place.
    set(properties LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
    if(T_ENVIRONMENT)
        list(APPEND properties ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
    gtest_discover_tests(${name}
        TEST_PREFIX "${name}."
        PROPERTIES ${properties}
        DISCOVERY_TIMEOUT 30)
endfunction()
