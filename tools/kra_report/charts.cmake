# kra_report's charts (kra_report_charts, plain C++) and the --plot back-end
# (kra_report_plot, cairo). Included by this folder's CMakeLists.txt.
#   KRA_REPORT_PLOT  build kra_report_plot (needs cairo for the target:
#                    Debian libcairo2-dev, libcairo2-dev:arm64 for the board)
set(_kra_charts_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(kra_report_charts STATIC ${_kra_charts_dir}/src/charts.cpp)
target_include_directories(kra_report_charts PUBLIC ${_kra_charts_dir}/src)

option(KRA_REPORT_PLOT "Build kra_report's --plot back-end (needs cairo)" ON)
if(KRA_REPORT_PLOT)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(KRA_CAIRO QUIET IMPORTED_TARGET cairo)
  endif()
  if(NOT KRA_CAIRO_FOUND)
    message(FATAL_ERROR
      "KRA_REPORT_PLOT is ON but cairo was not found for this target "
      "(pkg-config module 'cairo'; Debian: libcairo2-dev, or libcairo2-dev:arm64 "
      "for the board). Install it, or configure with -DKRA_REPORT_PLOT=OFF to "
      "build kra_report without --plot.")
  endif()
  add_library(kra_report_plot STATIC ${_kra_charts_dir}/src/plot.cpp)
  target_link_libraries(kra_report_plot PUBLIC kra_report_charts PRIVATE PkgConfig::KRA_CAIRO)
endif()

if(KRA_BUILD_TESTS)
  include(GoogleTest)
  include(${_kra_charts_dir}/../../cmake/gtest.cmake)
  file(GLOB _kra_chart_tests CONFIGURE_DEPENDS
       ${_kra_charts_dir}/tests/test_charts*.cpp ${_kra_charts_dir}/tests/test_plot*.cpp)
  if(NOT KRA_REPORT_PLOT)
    list(FILTER _kra_chart_tests EXCLUDE REGEX "/test_plot[^/]*\\.cpp$")
  endif()
  if(_kra_chart_tests)
    # The SVG is read back with a real XML parser.
    if(NOT TARGET pugixml::pugixml)
      find_package(pugixml REQUIRED)
    endif()
    add_executable(kra_report_chart_tests ${_kra_chart_tests})
    target_link_libraries(kra_report_chart_tests PRIVATE kra_report_charts pugixml::pugixml kra_gtest_main)
    if(KRA_REPORT_PLOT)
      target_link_libraries(kra_report_chart_tests PRIVATE kra_report_plot PkgConfig::KRA_CAIRO)
    endif()
    gtest_discover_tests(kra_report_chart_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "unit;report")
  endif()
endif()
