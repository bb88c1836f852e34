# Debian packages, one per install component:
#   kra-test     kra_test (component bench)
#   kra-standin  the host stand-in libkra.so, kra.h and kra_golden (component standin)
#   kra-report   kra_report and kra_diff (component report)
# The stand-in has a package of its own so that installing the test bench on
# a board never replaces the board's real libkra.so; the report tools have
# theirs so that the test bench never depends on their libraries (cairo).
#   cpack -G DEB --config <build>/CPackConfig.cmake
set(KRA_PACKAGE_MAINTAINER "kra_test developers <kra-test@example.com>"
    CACHE STRING "Maintainer field (and changelog signature) of the Debian packages")

set(CPACK_PACKAGE_NAME kra-test)
set(CPACK_PACKAGE_VENDOR "kra_test developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL bench)
if(TARGET kra_standin)
  list(APPEND CPACK_COMPONENTS_ALL standin)
endif()
if(TARGET kra_report OR TARGET kra_diff)
  list(APPEND CPACK_COMPONENTS_ALL report)
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_kra_deb_arch arm64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _kra_deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _kra_dpkg_result)
  if(NOT _kra_dpkg_result EQUAL 0 OR NOT _kra_deb_arch)
    set(_kra_deb_arch "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_kra_deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Descriptions: summary line, then the long text; CPack indents it.

# dpkg-shlibdeps cannot see target libraries in a cross build, and libkra.so
# belongs to no package it knows, so the lists are written out. The minima are
# the symbol versions the binaries use with Debian 12's toolchains.
# Nothing names libkra.so: on the board it comes with the vendor's runtime.
set(_kra_cxx_depends "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")

set(CPACK_DEBIAN_BENCH_PACKAGE_NAME kra-test)
set(CPACK_DEBIAN_BENCH_PACKAGE_DEPENDS "${_kra_cxx_depends}")
set(CPACK_DEBIAN_BENCH_DESCRIPTION
"Command-line test bench for the KRA neural-network accelerator
kra_test opens a context on the accelerator runtime libkra.so, loads a
compiled model, runs it on raw input tensors frame after frame and
compares every output byte for byte with golden data.

libkra.so is not part of this package: it comes with the board's runtime
(or, on a development host, with the kra-standin package).")

set(CPACK_DEBIAN_STANDIN_PACKAGE_NAME kra-standin)
set(CPACK_DEBIAN_STANDIN_PACKAGE_DEPENDS "${_kra_cxx_depends}")
set(CPACK_DEBIAN_STANDIN_DESCRIPTION
"Host stand-in for the KRA accelerator runtime
A libkra.so with the binary interface of the accelerator runtime that
computes outputs from a small text model on the CPU, with its header kra.h
and the kra_golden tool that writes matching golden data.

For development hosts only: do not install it on a board with the real
runtime, whose libkra.so it would replace.")
# A shared library in the system's folders needs the linker cache refreshed
# after install and removal; dpkg's ldconfig trigger does it once per run.
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/debian-standin/triggers" "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_STANDIN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_BINARY_DIR}/debian-standin/triggers")

# The report tools: pugixml unless it is linked in statically, cairo (and
# fontconfig, whose caches --plot frees) when --plot is built, and libpng when
# kra_diff's heatmap links it (--plot's PNG comes through cairo).
set(_kra_report_depends "${_kra_cxx_depends}")
if(TARGET kra_report_libs)
  get_target_property(_kra_report_links kra_report_libs INTERFACE_LINK_LIBRARIES)
endif()
if(NOT "${_kra_report_links}" MATCHES "pugixml::static|libpugixml\\.a")
  string(APPEND _kra_report_depends ", libpugixml1v5 (>= 1.11)")
endif()
if(TARGET kra_report_plot)
  string(APPEND _kra_report_depends ", libcairo2 (>= 1.12), libfontconfig1 (>= 2.12.6)")
endif()
if(TARGET kra_diff_core)
  get_target_property(_kra_diff_links kra_diff_core LINK_LIBRARIES)
  if("${_kra_diff_links}" MATCHES "PNG::PNG")
    string(APPEND _kra_report_depends ", libpng16-16 (>= 1.6.2)")
  endif()
endif()
set(CPACK_DEBIAN_REPORT_PACKAGE_NAME kra-report)
set(CPACK_DEBIAN_REPORT_PACKAGE_DEPENDS "${_kra_report_depends}")
set(CPACK_DEBIAN_REPORT_DESCRIPTION
"Reports on kra_test runs: CI results, latency figures and a page
kra_report reads the records of kra_test runs back from a log file or a
serial capture, from any board and long after the run, and turns them into
a summary, JSON, JUnit XML, TAP, LAVA test-case signals, a self-contained
HTML page with latency charts and (when built with cairo) a PNG or SVG
plot. kra_diff compares an output dump with its golden file as typed
tensors.

Independent of kra-test: install it on the board or on a CI machine.")

# Every package carries the copyright file and a changelog in its doc folder.
set(KRA_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
foreach(_kra_component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER "${_kra_component}" _kra_upper)
  set(KRA_DEB_PACKAGE "${CPACK_DEBIAN_${_kra_upper}_PACKAGE_NAME}")
  set(_kra_doc "${CMAKE_CURRENT_BINARY_DIR}/debian-doc/${KRA_DEB_PACKAGE}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in" "${_kra_doc}/changelog.Debian" @ONLY)
  execute_process(COMMAND gzip -9 --no-name --force --keep "${_kra_doc}/changelog.Debian"
                  RESULT_VARIABLE _kra_gzip_result)
  if(NOT _kra_gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${_kra_doc}/changelog.Debian")
  endif()
  install(FILES "${CMAKE_CURRENT_LIST_DIR}/debian/copyright" "${_kra_doc}/changelog.Debian.gz"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${KRA_DEB_PACKAGE}" COMPONENT ${_kra_component})
endforeach()

include(CPack)
