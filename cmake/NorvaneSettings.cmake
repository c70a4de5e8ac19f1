# Flags shared by every target of the project: link `norvane_settings`.
add_library(norvane_settings INTERFACE)
target_compile_features(norvane_settings INTERFACE cxx_std_17)
set(CMAKE_CXX_EXTENSIONS OFF)
target_include_directories(norvane_settings INTERFACE "${PROJECT_SOURCE_DIR}")
target_compile_options(norvane_settings INTERFACE -Wall -Wextra)
target_compile_definitions(norvane_settings INTERFACE BOOST_ALL_NO_LIB BOOST_BIND_GLOBAL_PLACEHOLDERS)
# Boost's static archives: a program takes only the parts it uses, and the shared Boost.Regex would also
# load ICU (several megabytes of resident relocations and data) that nothing here calls.
option(NORVANE_STATIC_BOOST "Link the Boost libraries statically" ON)
if(NOT NORVANE_STATIC_BOOST)
  target_compile_definitions(norvane_settings INTERFACE BOOST_LOG_DYN_LINK)
endif()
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

# Linking with lld, when installed, is faster than with the default linker; a full build links some forty
# programs against the sanitizer runtimes.
option(NORVANE_LLD "Link with lld when it is installed" ON)
find_program(NORVANE_LLD_PROGRAM ld.lld)
if(NORVANE_LLD AND NORVANE_LLD_PROGRAM)
  target_link_options(norvane_settings INTERFACE -fuse-ld=lld)
endif()

# Unity builds: each library and test binary is compiled in batches of NORVANE_UNITY_BATCH_SIZE sources
# included into one translation unit, which parses the heavy Boost and GoogleTest headers and emits their
# inline code once per batch instead of once per file. CI builds this way; with it off (the default),
# every file is compiled on its own, the quicker way to rebuild after editing one file.
# Names at file scope (anonymous namespaces, static functions, macros, using-directives) are then shared
# by the files of a batch. A file whose names clash with another's is compiled on its own: list it under
# UNITY_EXCLUDE in its folder's norvane_library().
option(NORVANE_UNITY_BUILD "Compile libraries and tests in batches of sources (quicker full builds)" OFF)
set(NORVANE_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per translation unit of a unity build")
if(NORVANE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${NORVANE_UNITY_BATCH_SIZE})
  # GCC warns when a class of an included file derives from a type of an anonymous namespace, meant for
  # headers; every test fixture of a batch would trip it. Builds without batches still check it.
  target_compile_options(norvane_settings INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()

# Test scheduling. scripts/test.sh runs ctest with a resource file of one "cores" slot per core and four
# "waits" slots, and as many jobs as slots. A test that keeps a core busy takes a core (RESOURCE_GROUPS
# ${NORVANE_TEST_CORE}: every unit test, and the end-to-end tests that build, install or push many events); a
# test that mostly waits for real timers (production intervals, an updater watching a restarted agent, a
# receiver's outage) takes a wait (${NORVANE_TEST_WAIT}), so that its waits overlap the other tests instead of
# holding a core idle, and at most four such run at once. Such a test gets a COST of about its length in
# seconds, so that a fresh build directory starts the longest first. A plain `ctest -j N` (no resource file)
# ignores the slots.
set(NORVANE_TEST_CORE "cores:1")
set(NORVANE_TEST_WAIT "waits:1")

# norvane_library(<name> [DEPS <targets...>] [TEST_DEPS <targets...>] [TEST_LOCK <resource>]
#                 [TEST_PRIVATE_ETC] [UNITY_EXCLUDE <files...>])
# One static library per folder: every .cpp of the folder (and of its posix/ subfolder) that is not a
# test, plus one test binary built from the *_test.cpp files (those of its testing/ subfolder included,
# which test the folder's test helpers), discovered by CTest. UNITY_EXCLUDE: files
# (relative to the folder) that a unity build compiles on their own. TEST_PRIVATE_ETC: each test runs in
# a mount namespace with a private copy of /etc (scripts/private-etc.sh), for tests that make users.
function(norvane_library name)
  cmake_parse_arguments(ARG "TEST_PRIVATE_ETC" "TEST_LOCK" "DEPS;TEST_DEPS;UNITY_EXCLUDE" ${ARGN})
  if(ARG_UNITY_EXCLUDE)
    set_source_files_properties(${ARG_UNITY_EXCLUDE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp"
       "${CMAKE_CURRENT_SOURCE_DIR}/posix/*.cpp")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp"
       "${CMAKE_CURRENT_SOURCE_DIR}/posix/*_test.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/testing/*_test.cpp")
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
    if(ARG_TEST_PRIVATE_ETC)
      # gtest_discover_tests runs the listing and every test through the emulator.
      set_target_properties(${name}_test PROPERTIES CROSSCOMPILING_EMULATOR
                                                    "${PROJECT_SOURCE_DIR}/scripts/private-etc.sh")
    endif()
    # The listing of the tests runs after each link of the binary, beside the rest of the build: its limit
    # is far above a start of a sanitizer build on two busy cores.
    set(discovery_timeout 600)
    # TEST_LOCK: the folder's tests run one at a time (they drive real daemons and package tools on
    # timers that a fully loaded machine would starve). They spend most of their time waiting for those
    # timers, so they take a wait instead of a core, and they start before the rest (COST) so that their
    # chain runs beside the other tests instead of after them.
    if(ARG_TEST_LOCK)
      gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT ${discovery_timeout}
                           PROPERTIES TIMEOUT 300 RESOURCE_LOCK ${ARG_TEST_LOCK} COST 300
                                      RESOURCE_GROUPS ${NORVANE_TEST_WAIT})
    else()
      gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT ${discovery_timeout}
                           PROPERTIES TIMEOUT 300 RESOURCE_GROUPS ${NORVANE_TEST_CORE})
    endif()
  endif()
endfunction()
