# The core library farmcore is assembled from static part libraries, one per area
# (foundation/core, foundation/system, transport, ...). Each area declares itself with
# farmcore_part(); farmcore_assemble() then links every part whole into libfarmcore.so.
# Tests link the part libraries they exercise, so an area builds and tests on its own.

function(farmcore_part name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPENDS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} STATIC ${P_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${P_DEPENDS} ${P_PUBLIC_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY FARMCORE_PARTS ${name})
endfunction()

function(farmcore_assemble)
  get_property(parts GLOBAL PROPERTY FARMCORE_PARTS)
  file(WRITE ${PROJECT_BINARY_DIR}/farmcore_lib.cpp "// farmcore: the core library, made of its part libraries.\n")
  add_library(farmcore SHARED ${PROJECT_BINARY_DIR}/farmcore_lib.cpp)
  target_include_directories(farmcore PUBLIC ${PROJECT_SOURCE_DIR})
  if(parts)
    target_link_libraries(farmcore PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${parts}>")
    foreach(p IN LISTS parts)
      get_target_property(libs ${p} INTERFACE_LINK_LIBRARIES)
      if(libs)
        # Other parts are already linked whole; only third-party libraries pass on.
        list(REMOVE_ITEM libs ${parts})
        target_link_libraries(farmcore PUBLIC ${libs})
      endif()
    endforeach()
  endif()
  target_link_options(farmcore PRIVATE -Wl,--no-undefined)
endfunction()

# fc_test(name SOURCES a.cpp b.cpp LIBS fc_core ... [LABELS threads])
function(fc_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(props ENVIRONMENT "FC_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
