# Warnings and sanitizers for the project's own targets, and the helpers every layer uses to declare them.

add_library(zirk_options INTERFACE)
target_compile_options(zirk_options INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)
target_compile_definitions(zirk_options INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ALLOW_DEPRECATED_HEADERS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Two false positives of GCC 12 (Debian 12's compiler) once optimisation inlines Asio and the standard library:
  # -Wmismatched-new-delete on every Asio coroutine frame, whose class-specific operator new and delete it pairs
  # wrongly (GCC bug 109224), and -Wrestrict at -O3 inside libstdc++'s `"text" + std::string&&` (GCC bug 105329).
  # Neither says anything true about this code; AddressSanitizer checks for mismatched frees and overlapping copies.
  target_compile_options(zirk_options INTERFACE -Wno-mismatched-new-delete -Wno-restrict)
  # GCC's manual warns that the sanitizers raise false -Wmaybe-uninitialized reports; GCC 12 makes one of moving a
  # std::variant at -O2 under AddressSanitizer. Builds without sanitizers keep the warning.
  if(ZIRK_SANITIZE)
    target_compile_options(zirk_options INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()
if(ZIRK_SANITIZE)
  target_compile_options(zirk_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                                -fno-omit-frame-pointer)
  target_link_options(zirk_options INTERFACE -fsanitize=address,undefined)
endif()
if(ZIRK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZIRK_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # Coverage feedback for the fuzzer in every library it reaches; the fuzz targets add the fuzzer's main.
  target_compile_options(zirk_options INTERFACE -fsanitize=fuzzer-no-link)
  # Clang 14 cannot emit UBSan's function-type check together with coverage instrumentation for coroutines ("Cannot
  # represent a difference across sections"), and the asynchronous runtime is made of coroutines. Only that check is
  # left out: it guards calls through a function pointer of the wrong type.
  if(ZIRK_SANITIZE)
    target_compile_options(zirk_options INTERFACE -fno-sanitize=function)
  endif()
endif()

# zirk_fuzz(NAME SOURCES ... [DEPS ...]): a libFuzzer target, built only with ZIRK_FUZZ.
function(zirk_fuzz name)
  if(NOT ZIRK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zirk_options ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# zirk_library(NAME SOURCES ... [DEPS ...]): a layer or area library with its public include/ folder.
function(zirk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC zirk_options ${ARG_DEPS})
endfunction()

# zirk_test(NAME SOURCES ... [DEPS ...]): a GoogleTest program whose cases CTest runs one by one.
function(zirk_test name)
  if(NOT ZIRK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zirk_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# zirk_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark program; benchmarks are run by hand, not by CTest.
function(zirk_bench name)
  if(NOT ZIRK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zirk_options ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
