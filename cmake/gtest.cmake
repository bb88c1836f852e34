# GoogleTest: the installed package on the host; built from the sources
# Debian ships when cross-compiling, where no target package exists.
if(TARGET kra_gtest_main)
  return()
endif()
if(DEFINED KRA_BUILD_TESTS AND NOT KRA_BUILD_TESTS)
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  set(KRA_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources for the target")
  if(NOT EXISTS "${KRA_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "No GoogleTest sources in ${KRA_GTEST_SOURCE_DIR} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KRA_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # Any find_package(GTest) in the tree then resolves to the targets just
  # made (GoogleTest defines GTest::gtest and GTest::gtest_main itself).
  set(_kra_gtest_config_dir "${CMAKE_BINARY_DIR}/kra-gtest-config")
  file(WRITE "${_kra_gtest_config_dir}/GTestConfig.cmake"
       "# GoogleTest is built in this tree (cmake/gtest.cmake); its targets exist already.\n")
  set(GTest_DIR "${_kra_gtest_config_dir}" CACHE PATH "GoogleTest built for the target" FORCE)

  # Every test program of the cross build gets KRA_TARGET_EMULATOR: the
  # emulator words (';'-separated) for starting target programs, which the
  # kernel cannot run itself here; tests can also tell from it that they run
  # emulated (no re-exec of their own binary, qemu's own syscall quirks).
  # Escaped, or the list would split the definition into several.
  # A build without one (tests run natively on the board) defines nothing.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    string(REPLACE ";" "\\;" _kra_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
    set_property(TARGET gtest APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
                 "KRA_TARGET_EMULATOR=\"${_kra_emulator}\"")
  endif()

  add_library(kra_gtest_main INTERFACE)
  target_link_libraries(kra_gtest_main INTERFACE GTest::gtest_main GTest::gtest)
else()
  find_package(GTest REQUIRED)
  add_library(kra_gtest_main INTERFACE)
  target_link_libraries(kra_gtest_main INTERFACE GTest::gtest_main GTest::gtest)
endif()
