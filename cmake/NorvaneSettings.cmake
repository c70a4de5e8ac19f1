# Flags shared by every target of the project: link `norvane_settings`.
add_library(norvane_settings INTERFACE)
target_compile_features(norvane_settings INTERFACE cxx_std_17)
set(CMAKE_CXX_EXTENSIONS OFF)
target_include_directories(norvane_settings INTERFACE "${PROJECT_SOURCE_DIR}")
target_compile_options(norvane_settings INTERFACE -Wall -Wextra)
target_compile_definitions(norvane_settings INTERFACE BOOST_LOG_DYN_LINK BOOST_ALL_NO_LIB
                                                      BOOST_BIND_GLOBAL_PLACEHOLDERS)
if(NORVANE_WERROR)
  target_compile_options(norvane_settings INTERFACE -Werror)
endif()

if(NORVANE_SANITIZE STREQUAL "address")
  target_compile_options(norvane_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                    -fno-sanitize-recover=undefined)
  # GCC's flow analysis under the sanitizers reports false "may be used uninitialized" in std::regex.
  target_compile_options(norvane_settings INTERFACE -Wno-maybe-uninitialized)
  target_link_options(norvane_settings INTERFACE -fsanitize=address,undefined)
elseif(NORVANE_SANITIZE STREQUAL "fuzzer")
  # clang only: coverage for libFuzzer in every target, address+undefined checks; fuzz/ links the driver.
  # Pointer-overflow reports stay recoverable so that fuzz/ubsan.supp can silence RapidJSON's arithmetic on
  # its empty stack; every other report stops the run.
  target_compile_options(norvane_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                    -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                                                    -fsanitize-recover=pointer-overflow)
  target_link_options(norvane_settings INTERFACE -fsanitize=address,undefined)
elseif(NORVANE_SANITIZE STREQUAL "thread")
  target_compile_options(norvane_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(norvane_settings INTERFACE -fsanitize=thread)
elseif(NOT NORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NORVANE_SANITIZE must be empty, 'address', 'fuzzer' or 'thread'")
endif()

# norvane_library(<name> [DEPS <targets...>])
# One static library per folder: every .cpp of the folder (and of its posix/ subfolder) that is not a
# test, plus one test binary built from the *_test.cpp files, discovered by CTest.
function(norvane_library name)
  cmake_parse_arguments(ARG "" "TEST_LOCK" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp"
       "${CMAKE_CURRENT_SOURCE_DIR}/posix/*.cpp")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp"
       "${CMAKE_CURRENT_SOURCE_DIR}/posix/*_test.cpp")
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC norvane_settings ${ARG_DEPS})
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE NORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # TEST_LOCK: the folder's tests run one at a time (they drive real daemons and package tools on
    # timers that a fully loaded machine would starve).
    if(ARG_TEST_LOCK)
      gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RESOURCE_LOCK ${ARG_TEST_LOCK})
    else()
      gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
