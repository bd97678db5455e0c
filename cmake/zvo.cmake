# Project-wide build helpers.

set(ZVO_WARNINGS -Wall -Wextra -Werror)
set(ZVO_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
if(ZVO_SANITIZE)
  add_compile_options(${ZVO_SANITIZE_FLAGS})
  add_link_options(${ZVO_SANITIZE_FLAGS})
endif()

# Settings every target of ours gets (not GoogleTest's).
function(zvo_target_defaults target)
  target_compile_options(${target} PRIVATE ${ZVO_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

function(zvo_optional_subdirectory dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# zvo_object_library(<name> [LINKS <libs>...])
# One object library from every .cpp/.c in the calling directory, so that
# adding a file never means editing a shared list.
function(zvo_object_library name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    # Header-only so far: usage requirements only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
    if(ARG_LINKS)
      target_link_libraries(${name} INTERFACE ${ARG_LINKS})
    endif()
    return()
  endif()
  add_library(${name} OBJECT ${srcs})
  zvo_target_defaults(${name})
  if(ZVO_FUZZ)
    # A warning only the fuzzing compiler gives is no reason to leave the
    # library unfuzzed; it still shows in the build.
    target_compile_options(${name} PRIVATE -Wno-error)
  endif()
  target_compile_definitions(${name} PRIVATE ZVO_BUILDING_LIBRARY=1)
  if(ARG_LINKS)
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  endif()
endfunction()

# zvo_library(<shared name> <static twin name> OBJECTS <object libs>... [LINKS <libs>...])
# The shared library that ships and a static twin built from the same objects,
# so tests can reach internals the shared library hides.
function(zvo_library shared static)
  cmake_parse_arguments(ARG "" "EXPORTS" "OBJECTS;LINKS" ${ARGN})
  add_library(${shared} SHARED)
  add_library(${static} STATIC)
  foreach(t ${shared} ${static})
    zvo_target_defaults(${t})
    target_link_libraries(${t} PRIVATE ${ARG_OBJECTS})
    target_link_libraries(${t} PUBLIC ${ARG_LINKS} Threads::Threads)
  endforeach()
  target_link_options(${shared} PRIVATE -Wl,--no-undefined)
  if(ARG_EXPORTS)
    zvo_exports(${shared} ${ARG_EXPORTS})
  endif()
endfunction()

# zvo_gtest(<name> SOURCES <files>... LIBS <libs>... [LABELS <labels>...])
function(zvo_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  zvo_target_defaults(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zvo_test_scratch GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    ZVO_STAGE_DIR="${ZVO_STAGE}" ZVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300
               ENVIRONMENT "KVZ_INSTALL=${ZVO_STAGE}")
endfunction()

# zvo_exports(<target> <list name>)
# A library exports exactly the names listed in exports/<list name>/*.txt
# (one name a line, '#' comments). The linker version script is generated
# from those lists; tests/exports checks that every listed name is defined.
function(zvo_exports target list)
  file(GLOB lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/exports/${list}/*.txt)
  # An edited list must regenerate the version script, not only an added one.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lists})
  set(names)
  foreach(f ${lists})
    file(STRINGS ${f} lines)
    foreach(l ${lines})
      string(STRIP "${l}" l)
      if(l AND NOT l MATCHES "^#")
        list(APPEND names ${l})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(map "{\n")
  if(names)
    string(APPEND map "  global:\n")
    foreach(n ${names})
      string(APPEND map "    ${n};\n")
    endforeach()
  endif()
  string(APPEND map "  local: *;\n};\n")
  set(mapfile ${CMAKE_BINARY_DIR}/exports/${list}.map)
  file(WRITE ${mapfile}.tmp "${map}")
  file(COPY_FILE ${mapfile}.tmp ${mapfile} ONLY_IF_DIFFERENT)
  target_link_options(${target} PRIVATE -Wl,--version-script=${mapfile})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${mapfile})
  set_property(GLOBAL APPEND PROPERTY ZVO_EXPORT_CHECKS "${target}|${list}")
endfunction()

# zvo_module(<name> LINKS <libs>... EXPORTS <list>)
# A module loaded at run time by name (no "lib" prefix), from the sources of
# the calling directory.
function(zvo_module name)
  cmake_parse_arguments(ARG "" "EXPORTS" "SOURCES;LINKS;DEFINES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  zvo_target_defaults(${name})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} Threads::Threads)
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  if(ARG_EXPORTS)
    zvo_exports(${name} ${ARG_EXPORTS})
  endif()
endfunction()
