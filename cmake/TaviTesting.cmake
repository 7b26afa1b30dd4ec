# tavi_add_test(NAME name SOURCES files... LIBS targets... [TIMEOUT seconds])
# One QtTest executable per area. Each test gets its own configuration folder, so
# tests that write settings can run in parallel without seeing each other.
function(tavi_add_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE Qt5::Core Qt5::Test ${T_LIBS})
    target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(cfg ${CMAKE_CURRENT_BINARY_DIR}/config-${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "XDG_CONFIG_HOME=${cfg};QT_QPA_PLATFORM=offscreen;OMP_THREAD_LIMIT=1;TAVI_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TAVI_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
