# tavi_install_tool(TARGET DESCRIPTION text [COMMANDS command...])
# Installs a tool into bin/ with a run path that finds the project's libraries in the install's
# own library folder, wherever the prefix is moved later, and its manual page into
# share/man/man1. The page is written at build time from the built tool's --help text
# (cmake/tavimanpage.sh), so the two cannot drift; the output of `TOOL COMMAND --help` for each
# of COMMANDS becomes a section of its own.
function(tavi_install_tool target)
    cmake_parse_arguments(T "" "DESCRIPTION" "COMMANDS" ${ARGN})
    set_target_properties(${target} PROPERTIES
        INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

    set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
    add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/tavimanpage.sh
                $<TARGET_FILE:${target}> ${target}
                ${PROJECT_VERSION} ${T_DESCRIPTION} ${page} ${T_COMMANDS}
        DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/tavimanpage.sh
        COMMENT "Writing the manual page of ${target} from its --help"
        VERBATIM)
    add_custom_target(${target}_man ALL DEPENDS ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
