# tolvan_add_test(<name> LABEL unit|integration|e2e SOURCES ... [LIBS ...] [TIMEOUT s] [ENVIRONMENT ...]
#                 [LAUNCHER command...] [PROPERTIES name value...] [WHOLE])
# One GoogleTest executable, registered with CTest test by test under the given label. LAUNCHER
# runs every test (and the discovery) through a wrapper such as scripts/netns-run; PROPERTIES are
# further CTest properties of each test (RESOURCE_LOCK, ...). WHOLE registers the executable as
# one CTest test instead, for suites whose tests share one costly process they start once.
#
# tolvan_add_fuzz_run(<name> <fuzzer> <corpus>)
# A few seconds of a fuzzer binary built by the fuzz preset, as one unit test; nothing when
# <fuzzer> is empty. New inputs go to a scratch folder in the build tree; the committed seed
# corpus (relative to the calling folder) is only read.
include_guard(GLOBAL)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

function(tolvan_add_test name)
    cmake_parse_arguments(T "WHOLE" "LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;LAUNCHER;PROPERTIES" ${ARGN})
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
    if(T_WHOLE)
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES ${properties})
        return()
    endif()
    gtest_discover_tests(${name}
        TEST_PREFIX "${name}."
        PROPERTIES ${properties}
        DISCOVERY_TIMEOUT 30)
endfunction()

function(tolvan_add_fuzz_run name fuzzer corpus)
    if(NOT fuzzer)
        return()
    endif()
    set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}-work")
    file(MAKE_DIRECTORY "${work}")
    cmake_path(ABSOLUTE_PATH corpus BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    add_test(NAME ${name} COMMAND "${fuzzer}" -max_total_time=5 -timeout=5 -rss_limit_mb=2048 "${work}" "${corpus}")
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 120)
endfunction()
