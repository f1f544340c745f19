# zembra_area(NAME USES...): one static library per folder under src/.
# Every .cpp directly in src/NAME belongs to it; USES are the areas whose
# headers it includes, lower in the graph, linked after it.
set(ZEMBRA_AREAS "")
function(zembra_area name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  set(_target zembra_${name})
  set(_deps "")
  foreach(d IN LISTS ARGN)
    if(d STREQUAL name)
      message(FATAL_ERROR "Area ${name} names itself among the areas it uses")
    endif()
    list(APPEND _deps zembra_${d})
  endforeach()
  if(_srcs)
    add_library(${_target} STATIC ${_srcs})
    target_include_directories(${_target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${_target} PUBLIC ${_deps} fmt::fmt PkgConfig::PCRE2
                          Threads::Threads ${CMAKE_DL_LIBS})
    target_include_directories(${_target} SYSTEM PUBLIC ${RAPIDJSON_INCLUDE_DIRS})
  else()
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${_target} INTERFACE ${_deps} fmt::fmt PkgConfig::PCRE2 Threads::Threads)
  endif()
  zembra_area_uses(${name} ${ARGN})
  zembra_area_target(${name} ${_target})
  set(ZEMBRA_AREAS ${ZEMBRA_AREAS} ${_target} PARENT_SCOPE)
endfunction()

# zembra_area_uses(NAME USES...): the place of the folder src/NAME in the
# area graph, without a library (zembra_area calls it for its own).
function(zembra_area_uses name)
  list(JOIN ARGN " " _uses)
  set_property(GLOBAL APPEND PROPERTY ZEMBRA_AREA_GRAPH "${name}: ${_uses}")
endfunction()

# zembra_area_target(NAME TARGET): the code that TARGET compiles belongs to
# area NAME (zembra_area calls it for its library).  The area check holds
# every source of TARGET to the uses of NAME, wherever the source lies.
function(zembra_area_target name target)
  set_property(GLOBAL APPEND PROPERTY ZEMBRA_AREA_TARGETS "${target} ${name}")
endfunction()

# zembra_write_area_graph(FILE): the declared graph, one area a line in
# the order of declaration ("NAME: USES..."), for the area check; beside
# it zembra_area_targets.txt, one "TARGET NAME" a line.  The check reads
# the compilation database too, which this build always writes.
function(zembra_write_area_graph file)
  get_property(_graph GLOBAL PROPERTY ZEMBRA_AREA_GRAPH)
  list(JOIN _graph "\n" _text)
  file(CONFIGURE OUTPUT ${file} CONTENT "${_text}\n" @ONLY)
  get_property(_targets GLOBAL PROPERTY ZEMBRA_AREA_TARGETS)
  list(JOIN _targets "\n" _text)
  get_filename_component(_dir ${file} DIRECTORY)
  file(CONFIGURE OUTPUT ${_dir}/zembra_area_targets.txt CONTENT "${_text}\n" @ONLY)
endfunction()

# zembra_test_area(NAME): every .cpp in tests/NAME becomes one test binary
# test_NAME, linked with the whole library and the sandbox-aware main, and
# listed in the global property ZEMBRA_TEST_AREA_TARGETS.  ctest runs it
# inside the throwaway root.
function(zembra_test_area name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT _srcs)
    message(FATAL_ERROR "tests/${name} holds no test source (*.cpp)")
  endif()
  add_executable(test_${name} ${_srcs})
  set_property(GLOBAL APPEND PROPERTY ZEMBRA_TEST_AREA_TARGETS test_${name})
  target_link_libraries(test_${name} PRIVATE zembra zembra_test_support GTest::gtest)
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  zembra_sandboxed_test(test_${name} $<TARGET_FILE:test_${name}>)
endfunction()

# zembra_sandboxed_test(NAME COMMAND...): a ctest entry that runs COMMAND
# inside the throwaway root (tests/sandbox/sandbox).
function(zembra_sandboxed_test name)
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/sandbox/sandbox -- ${ARGN})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "ZEMBRA_BUILD_DIR=${CMAKE_BINARY_DIR};ZEMBRA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    TIMEOUT 900)
endfunction()
