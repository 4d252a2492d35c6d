# kestrad_library(<name> [DIRS <subdir>...] [LINK <libs>...])
# One static library per folder: every .cpp of the folder (and of the named
# subfolders), except main.cpp, which belongs to a program.
function(kestrad_library name)
  cmake_parse_arguments(KL "" "" "DIRS;LINK" ${ARGN})
  set(globs "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(d ${KL_DIRS})
    list(APPEND globs "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp")
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${KL_LINK})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${KL_LINK})
  endif()
endfunction()

# kestrad_test(<name> LINK <libs>... [LABELS <labels>...] [LOCK <resource>] [REQUIRES <fixture>])
# One GoogleTest program from every *_test.cpp of the folder; REQUIRES runs
# the fixture's set-up test before any of its tests, which do not run when
# it fails.
function(kestrad_test name)
  cmake_parse_arguments(KT "" "LOCK;REQUIRES" "LINK;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${KT_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  # The source tree, for tests that run the project's own scripts.
  target_compile_definitions(${name} PRIVATE KESTRAD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # A test that hangs fails instead of holding up the run.
  set(props LABELS "${KT_LABELS}" TIMEOUT 600)
  if(KT_LOCK)
    list(APPEND props RESOURCE_LOCK ${KT_LOCK})
  endif()
  if(KT_REQUIRES)
    list(APPEND props FIXTURES_REQUIRED ${KT_REQUIRES})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props}
    ENVIRONMENT "KESTRAD_BIN=${PROJECT_BINARY_DIR}")
endfunction()
