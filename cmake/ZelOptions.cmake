# Warning, visibility and sanitizer settings shared by every target, and the helper that
# declares a test executable beside the code it tests.

add_compile_options(-Wall -Wextra -Wshadow -Wnon-virtual-dtor)
if(ZEL_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>)
endif()

if(ZEL_SANITIZE STREQUAL "asan-ubsan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZEL_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Compiled into each executable that decodes (the tests, zelstream).
  set(ZEL_TSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/tsan_suppressions.cpp)
elseif(NOT ZEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZEL_SANITIZE must be empty, asan-ubsan or tsan")
endif()

include(GoogleTest)

# zel_add_test(NAME name SOURCES a_test.cpp ... LIBS lib ... [LABELS threaded] [BOTH_BACKENDS])
# One test executable per target; every test is registered with ctest. The label
# "threaded" marks the tests that the ThreadSanitizer build runs. BOTH_BACKENDS registers the
# tests a second time as "postgresql.<test>", run on PostgreSQL stores (the shared test
# support's TemporaryStore reads ZEL_TEST_STORE_BACKEND) and labelled "threaded-postgresql"
# (or "postgresql" for tests without a label).
function(zel_add_test)
  cmake_parse_arguments(T "BOTH_BACKENDS" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES} ${ZEL_TSAN_SUPPRESSIONS})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # An empty LABELS value would drop out of the list and shift TIMEOUT into its place.
  set(properties TIMEOUT 300)
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  if(T_BOTH_BACKENDS)
    # One label (the discovery script cannot pass a list as one property value), which
    # ctest's -L patterns "threaded" and "postgresql" both match.
    set(label postgresql)
    if(T_LABELS)
      string(REPLACE ";" "-" label "${T_LABELS};postgresql")
    endif()
    # Without a test server the whole run is skipped in the test program's set-up, which
    # GoogleTest does not mark per test: ctest knows the skip by its reason.
    gtest_discover_tests(${T_NAME} TEST_PREFIX "postgresql." DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS "${label}" ENVIRONMENT ZEL_TEST_STORE_BACKEND=postgresql
                 SKIP_REGULAR_EXPRESSION "PostgreSQL store tests need a server")
  endif()
endfunction()
