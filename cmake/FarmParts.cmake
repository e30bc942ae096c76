# The core library farmcore is assembled from static part libraries, one per area
# (foundation/core, foundation/system, transport, ...). Each area declares itself with
# farmcore_part() and names in DEPENDS only the parts below it (scripts/check-layers keeps the
# includes in the same order); farmcore_assemble() then links every part whole into
# libfarmcore.so. Tests link the part libraries they exercise, so an area builds and tests on
# its own.

function(farmcore_part name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPENDS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} STATIC ${P_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${P_DEPENDS} ${P_PUBLIC_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY FARMCORE_PARTS ${name})
  set_property(GLOBAL APPEND PROPERTY FARMCORE_THIRD_PARTY ${P_PUBLIC_LIBS})
endfunction()

function(farmcore_assemble)
  get_property(parts GLOBAL PROPERTY FARMCORE_PARTS)
  get_property(third_party GLOBAL PROPERTY FARMCORE_THIRD_PARTY)
  file(WRITE ${PROJECT_BINARY_DIR}/farmcore_lib.cpp "// farmcore: the core library, made of its part libraries.\n")
  add_library(farmcore SHARED ${PROJECT_BINARY_DIR}/farmcore_lib.cpp)
  target_include_directories(farmcore PUBLIC ${PROJECT_SOURCE_DIR})
  # The part archives go to the linker whole, as plain options: the library carries every
  # part, whether or not another part names it. Only the third-party libraries that the
  # parts name go to CMake as link libraries.
  set(archives)
  foreach(p IN LISTS parts)
    list(APPEND archives "$<TARGET_FILE:${p}>")
    add_dependencies(farmcore ${p})
    set_property(TARGET farmcore APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${p}>")
  endforeach()
  if(archives)
    target_link_options(farmcore PRIVATE "LINKER:--whole-archive" ${archives} "LINKER:--no-whole-archive")
  endif()
  list(REMOVE_DUPLICATES third_party)
  target_link_libraries(farmcore PUBLIC ${third_party} Threads::Threads)
  target_link_options(farmcore PRIVATE -Wl,--no-undefined)
endfunction()

# Test sources compile without optimisation and with line tables only: the test bodies (the
# assertion macros expand to much code) are most of the build, and optimising them took about
# twice as long, while the code under test keeps its own build's flags. They all compile as
# position-independent code (-fPIC, which Qt asks of the programs that use it), so that they
# can share one precompiled header (tests/CMakeLists.txt). A test program compiles as a unity
# build, as the libraries do (FarmUnity.cmake): its sources are parts of one compiler run, so
# that names private to a test source must differ between the sources of one program, and g++'s
# warning of a class derived from a fixture private to its source (every source is an included
# file there) is off.
set(FC_TEST_COMPILE_OPTIONS -O0 -g1 -fPIC -Wno-subobject-linkage)
set(FC_TEST_UNITY_BATCH 8 CACHE STRING "Sources per compiler run in a test program (1: no unity build)")

# fc_test(name SOURCES a.cpp b.cpp LIBS fc_core ... [LABELS threads|farm-threads])
function(fc_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${FC_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_precompile_headers(${name} REUSE_FROM fc_test_pch)
  if(NOT FC_TEST_UNITY_BATCH EQUAL 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${FC_TEST_UNITY_BATCH})
  endif()
  set(props ENVIRONMENT "FC_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
    # One label per test (the discovery script keeps only the first of several); ctest's
    # -L matches labels as patterns, so "farm-threads" is selected by both -L threads and
    # -L farm.
    if(T_LABELS MATCHES "threads")
      set_property(GLOBAL APPEND PROPERTY FC_THREAD_TESTS ${name})
    endif()
    if(T_LABELS MATCHES "farm")
      set_property(GLOBAL APPEND PROPERTY FC_FARM_TESTS ${name})
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# A target that builds only the test programs fc_test listed under the property: threads_tests
# (label "threads", the ThreadSanitizer run) and farm_tests (label "farm": whole programs on
# loopback, the AddressSanitizer and UndefinedBehaviorSanitizer run).
function(fc_labelled_tests_target target property)
  get_property(tests GLOBAL PROPERTY ${property})
  add_custom_target(${target})
  if(tests)
    add_dependencies(${target} ${tests})
  endif()
endfunction()
