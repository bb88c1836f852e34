# kra_report's charts (kra_report_charts, plain C++) and the --plot back-end
# (kra_report_plot, cairo). Included by this folder's CMakeLists.txt.
#   KRA_REPORT_PLOT  build kra_report_plot, AUTO/ON/OFF (needs cairo for the
#                    target: Debian libcairo2-dev, libcairo2-dev:arm64 for the board)
set(_kra_charts_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(kra_report_charts STATIC ${_kra_charts_dir}/src/charts.cpp)
target_include_directories(kra_report_charts PUBLIC ${_kra_charts_dir}/include)

# A cross build must see the target's cairo, never the host's: Debian's
# multiarch copy (libcairo2-dev:arm64) keeps its .pc files per architecture.
if(NOT "${KRA_REPORT_PLOT}" MATCHES "^(OFF|NO|FALSE|0|N)$")
  if(CMAKE_CROSSCOMPILING AND NOT DEFINED ENV{PKG_CONFIG_LIBDIR})
    if(CMAKE_LIBRARY_ARCHITECTURE)
      set(_kra_multiarch ${CMAKE_LIBRARY_ARCHITECTURE})
    else()
      set(_kra_multiarch ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
    endif()
    set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${_kra_multiarch}/pkgconfig:/usr/share/pkgconfig")
  endif()
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(KRA_CAIRO QUIET IMPORTED_TARGET cairo)
    # Only for FcFini (see write_plot); cairo's own Depends bring it anyway.
    pkg_check_modules(KRA_FONTCONFIG QUIET fontconfig)
  endif()
endif()
set(_kra_cairo_found OFF)
if(KRA_CAIRO_FOUND AND KRA_FONTCONFIG_FOUND)
  set(_kra_cairo_found ON)
endif()
include(${_kra_charts_dir}/../../cmake/features.cmake)
set(_kra_pkgconf "")
if(NOT PKG_CONFIG_EXECUTABLE)
  set(_kra_pkgconf pkgconf)
endif()
kra_feature(KRA_REPORT_PLOT "${_kra_cairo_found}" "kra_report --plot" libcairo2-dev ${_kra_pkgconf})
if(KRA_REPORT_PLOT_ENABLED)
  add_library(kra_report_plot STATIC ${_kra_charts_dir}/src/plot.cpp)
  # fontconfig's own library alone, not the freetype its .pc file adds.
  set(_kra_fontconfig_libs ${KRA_FONTCONFIG_LINK_LIBRARIES})
  list(FILTER _kra_fontconfig_libs INCLUDE REGEX "fontconfig")
  target_include_directories(kra_report_plot PRIVATE ${KRA_FONTCONFIG_INCLUDE_DIRS})
  target_link_libraries(kra_report_plot PUBLIC kra_report_charts kra_output
                        PRIVATE PkgConfig::KRA_CAIRO ${_kra_fontconfig_libs})
endif()

if(KRA_BUILD_TESTS)
  include(GoogleTest)
  include(${_kra_charts_dir}/../../cmake/gtest.cmake)
  file(GLOB _kra_chart_tests CONFIGURE_DEPENDS
       ${_kra_charts_dir}/tests/test_charts*.cpp ${_kra_charts_dir}/tests/test_plot*.cpp)
  if(NOT KRA_REPORT_PLOT_ENABLED)
    list(FILTER _kra_chart_tests EXCLUDE REGEX "/test_plot[^/]*\\.cpp$")
  endif()
  if(_kra_chart_tests)
    # The SVG is read back with a real XML parser.
    if(NOT TARGET pugixml::pugixml)
      find_package(pugixml REQUIRED)
    endif()
    add_executable(kra_report_chart_tests ${_kra_chart_tests})
    target_link_libraries(kra_report_chart_tests PRIVATE kra_report_charts pugixml::pugixml kra_gtest_main)
    if(KRA_REPORT_PLOT_ENABLED)
      target_link_libraries(kra_report_chart_tests PRIVATE kra_report_plot PkgConfig::KRA_CAIRO)
    endif()
    gtest_discover_tests(kra_report_chart_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "unit;report")
  endif()
endif()
