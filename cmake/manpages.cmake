# Manual pages, written once in Markdown (docs/man/NAME.1.md) and turned into
# roff by pandoc at build time, compressed as Debian installs them.
#   kra_man_page(NAME COMPONENT [HELP_OPTION])
# builds and installs share/man/man1/NAME.1.gz; with tests on, a test checks
# that man renders it without warnings and (HELP_OPTION given, host builds)
# that it names every option the program's usage text does.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/features.cmake)

find_program(KRA_PANDOC pandoc)
find_program(KRA_GZIP gzip)
find_program(KRA_MAN man)
set(_kra_man_tools OFF)
if(KRA_PANDOC AND KRA_GZIP)
  set(_kra_man_tools ON)
endif()
kra_feature(KRA_MAN_PAGES "${_kra_man_tools}" "the manual pages" "" pandoc)
if(KRA_MAN_PAGES_ENABLED)
  add_custom_target(man_pages ALL)
endif()

function(kra_man_page name component)
  if(NOT KRA_MAN_PAGES_ENABLED)
    return()
  endif()
  set(source "${PROJECT_SOURCE_DIR}/docs/man/${name}.1.md")
  set(page "${PROJECT_BINARY_DIR}/man/${name}.1")
  add_custom_command(OUTPUT "${page}.gz"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
    COMMAND ${KRA_PANDOC} --standalone --to man "${source}" --output "${page}"
    COMMAND ${KRA_GZIP} -9 --no-name --force --keep "${page}"
    DEPENDS "${source}"
    COMMENT "Manual page ${name}(1)"
    VERBATIM)
  add_custom_target(man_${name} DEPENDS "${page}.gz")
  add_dependencies(man_pages man_${name})
  install(FILES "${page}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  if(KRA_BUILD_TESTS AND KRA_MAN)
    set(usage "")
    if(ARGN AND NOT CMAKE_CROSSCOMPILING)
      set(usage "$<TARGET_FILE:${name}>" ${ARGN})
    endif()
    add_test(NAME man_page_${name}
             COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/check-man.sh" "${page}.gz" ${usage})
    set_tests_properties(man_page_${name} PROPERTIES LABELS docs)
  endif()
endfunction()
