# Areas: each folder under Sources/<Layer>/ with a CMakeLists.txt calls kestrova_area() and becomes the static
# library kestrova_<layer>_<Folder>. The layer's umbrella target kestrova_<layer> links every area of the layer.
# Keeping areas separate lets an area build and test without compiling the others.

# Build cost: under the sanitizers at -O0 most of a unit's time goes into emitting the inline and template code of
# the headers it includes (the C++ library, nlohmann::json, Asio, GoogleTest, the delegate's own headers), again in
# every unit. Areas and the costly test programs are therefore built from unity units of a few files each, which
# emit what their files share once. A file may then not define a file-local name (anonymous namespace, static) that
# another file of its area defines too: name such helpers after the file's subject or share one in the area's header.
# -DKESTROVA_UNITY_BUILD=OFF builds file by file (and shows a file that forgot an include).
# An area's units hold twelve files: an area's files share most of what they include (its own headers above all),
# and one unit of twelve compiles in 13 to 39% less time than two of six. Test programs keep units of six: theirs
# are the largest units already (over 2 GB of compiler memory each under the sanitizers).
option(KESTROVA_UNITY_BUILD "Build areas and the costly test programs from unity units" ON)
set(KESTROVA_UNITY_BATCH_SIZE 6 CACHE STRING "Source files per unity unit of a test program")
set(KESTROVA_AREA_UNITY_BATCH_SIZE 12 CACHE STRING "Source files per unity unit of an area library")

# The unity units are written here rather than by CMake's UNITY_BUILD, which includes each file by its absolute path:
# that path is part of what the compiler cache hashes, so a checkout at another path (a fresh clone, a worktree)
# would miss the cache for every unit. Ours include by the path below the checkout, found through the checkout's
# root on the include path, which scripts/build's CCACHE_BASEDIR makes relative. A unit's file is rewritten only
# when its list of files changes. A file given compile settings of its own (definitions, options, include folders)
# is compiled alone, with them. The units are written once the folder's CMakeLists.txt is done, so settings given
# after kestrova_area count.
# kestrova_unity(<target> [<files per unit>]): the batch size defaults to KESTROVA_UNITY_BATCH_SIZE.
function(kestrova_unity target)
  set(batch_size ${KESTROVA_UNITY_BATCH_SIZE})
  if(ARGC GREATER 1)
    set(batch_size ${ARGV1})
  endif()
  if(KESTROVA_UNITY_BUILD)
    # A deferred call reads its arguments when it runs: the target's name is written into it now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kestrova_write_unity_units [[${target}]] ${batch_size})")
  endif()
endfunction()

function(kestrova_write_unity_units target batch_size)
  get_target_property(sources ${target} SOURCES)
  set(members "")
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${path}")
    set(own_settings FALSE)
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value "${path}" ${property})
      if(value)
        set(own_settings TRUE)
      endif()
    endforeach()
    if(path MATCHES "\\.cpp$" AND NOT relative MATCHES "^\\.\\." AND NOT own_settings)
      list(APPEND members "${relative}")
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  set(units "")
  set(index 0)
  set(content "")
  set(in_unit 0)
  foreach(member IN LISTS members)
    string(APPEND content "#include \"${member}\"\n")
    set_source_files_properties("${CMAKE_SOURCE_DIR}/${member}" PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR in_unit "${in_unit} + 1")
    if(in_unit EQUAL batch_size)
      set(unit "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cxx")
      file(CONFIGURE OUTPUT "${unit}" CONTENT "${content}" @ONLY)
      list(APPEND units "${unit}")
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_unit 0)
    endif()
  endforeach()
  if(in_unit GREATER 0)
    set(unit "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cxx")
    file(CONFIGURE OUTPUT "${unit}" CONTENT "${content}" @ONLY)
    list(APPEND units "${unit}")
  endif()
  set_source_files_properties(${units} PROPERTIES LANGUAGE CXX)
  target_sources(${target} PRIVATE ${units})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  # GCC takes the included files for headers and warns of every class that uses a file's anonymous namespace.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

function(kestrova_add_layer layer dir)
  add_library(kestrova_${layer} INTERFACE)
  set_property(GLOBAL PROPERTY KESTROVA_CURRENT_LAYER ${layer})
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# kestrova_area(DEPENDS <targets>... [LIBS <libs>...] [EXCLUDE <file patterns>...])
# Sources: every .cpp below the calling folder (recursively, so Internal/ folders are included) but those that match
# an EXCLUDE pattern (which a kestrova_area_part of the folder builds instead).
function(kestrova_area)
  cmake_parse_arguments(A "" "" "DEPENDS;LIBS;EXCLUDE" ${ARGN})
  get_property(layer GLOBAL PROPERTY KESTROVA_CURRENT_LAYER)
  get_filename_component(area "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(pattern IN LISTS A_EXCLUDE)
    file(GLOB_RECURSE excluded CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${pattern}")
    if(excluded)
      list(REMOVE_ITEM sources ${excluded})
    endif()
  endforeach()
  kestrova_area_library(kestrova_${layer}_${area} "${sources}" "${A_DEPENDS}" "${A_LIBS}")
endfunction()

# kestrova_area_part(<Name> SOURCES <file patterns>... DEPENDS <targets>... [LIBS <libs>...])
# The library kestrova_<layer>_<Name> from the files of the calling area folder that match the patterns (searched
# recursively): a piece so costly to compile that the area's other users, and the fuzz targets over them, should not
# have to build it. The area's own kestrova_area call excludes the same patterns.
function(kestrova_area_part name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS;LIBS" ${ARGN})
  get_property(layer GLOBAL PROPERTY KESTROVA_CURRENT_LAYER)
  set(sources "")
  foreach(pattern IN LISTS A_SOURCES)
    file(GLOB_RECURSE matched CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${pattern}")
    list(APPEND sources ${matched})
  endforeach()
  kestrova_area_library(kestrova_${layer}_${name} "${sources}" "${A_DEPENDS}" "${A_LIBS}")
endfunction()

function(kestrova_area_library target sources depends libs)
  get_property(layer GLOBAL PROPERTY KESTROVA_CURRENT_LAYER)
  if(sources)
    add_library(${target} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  # Includes are rooted at Sources/, e.g. #include "KestrovaCore/Shared/Text.h".
  target_include_directories(${target} ${scope} "${CMAKE_SOURCE_DIR}/Sources")
  target_compile_definitions(${target} ${scope} BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(${target} ${scope} ${depends} ${libs} Threads::Threads)
  if(sources)
    kestrova_apply_warnings(${target})
    kestrova_unity(${target} ${KESTROVA_AREA_UNITY_BATCH_SIZE})
  endif()
  target_link_libraries(kestrova_${layer} INTERFACE ${target})
endfunction()

# kestrova_build_paths(<target> <NAME> <path> [<NAME> <path>]...)
# Hands the target's code paths of the build (the program under test, modules, scripts and files of the checkout)
# as the string macros NAME, each relative to the folder the target's program is written to;
# Tests/Support/BuildPaths.h makes them absolute when the program runs. A path compiled in as it stands would tie
# every unit of the target to where the checkout is, and a checkout elsewhere (a fresh clone, a worktree) would miss
# the compiler cache for all of them.
function(kestrova_build_paths target)
  set(definitions "")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest name path)
    list(APPEND definitions "${name}=\"$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>\"")
  endwhile()
  target_compile_definitions(${target} PRIVATE ${definitions})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/Tests")
endfunction()

# Tests/<Layer>/<Area>/ with a CMakeLists.txt calling kestrova_area_tests(LIBS ...) becomes the executable
# test_<layer>_<Area>, built from every .cpp in that folder.
function(kestrova_add_test_layer dir)
  file(GLOB layers LIST_DIRECTORIES true "${CMAKE_SOURCE_DIR}/${dir}/Kestrova*")
  foreach(layerdir IN LISTS layers)
    file(GLOB children LIST_DIRECTORIES true "${layerdir}/*")
    list(SORT children)
    foreach(child IN LISTS children)
      if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
        add_subdirectory("${child}")
      endif()
    endforeach()
  endforeach()
endfunction()

# LABELS adds labels beside the area's own; RESOURCE_LOCK names a resource the tests use one at a time (a shared
# desktop), so CTest never runs two of them together. Test programs are built from unity units (see above) like the
# areas: each test file includes GoogleTest and the headers of what it tests, which is most of its cost.
function(kestrova_area_tests)
  cmake_parse_arguments(A "" "" "LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  get_filename_component(area "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  get_filename_component(layerdir "${CMAKE_CURRENT_SOURCE_DIR}" DIRECTORY)
  get_filename_component(layername "${layerdir}" NAME)
  string(REPLACE "Kestrova" "" layer "${layername}")
  string(TOLOWER "${layer}" layer)
  set(target test_${layer}_${area})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${A_LIBS} kestrova_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  kestrova_apply_warnings(${target})
  kestrova_unity(${target})
  add_dependencies(${target} kestrova_resources)
  # Whatever a test forgets to isolate lands in the build folder, never in the user's own home.
  set(home "${CMAKE_BINARY_DIR}/test-home")
  set(environment
    "KESTROVA_RESOURCES_DIR=${KESTROVA_RESOURCES_DIR}"
    "KESTROVA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "HOME=${home}"
    "XDG_DATA_HOME=${home}/.local/share"
    "XDG_CONFIG_HOME=${home}/.config"
    "XDG_STATE_HOME=${home}/.local/state"
    # GCC 12's sanitizer runtime, when it watches __tls_get_addr, takes a thread-local block that the allocator
    # happened to place 16 bytes past a page boundary for one with an old glibc's header, reads the allocator's own
    # chunk header as that block's address and size, and the leak check's tracer then crashes on it at exit (one
    # run in ten or so, once libraries with thread-local data are opened at run time, as our modules' are). Without
    # the interception, dynamic thread-local blocks are still found through each thread's descriptor.
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/Tests/lsan.supp:intercept_tls_get_addr=0")
  # Test programs start once per suite: not position-independent, they skip millions of relocations at every start.
  target_link_options(${target} PRIVATE -no-pie)
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "BINARY=$<TARGET_FILE:${target}>" -D "PREFIX=${layer}_${area}"
      -D "LIST_VARIABLE=${target}_TESTS" -D "OUTPUT=${suites_file}" -P "${CMAKE_SOURCE_DIR}/cmake/KestrovaSuiteDiscovery.cmake"
    BYPRODUCTS "${suites_file}"
    VERBATIM)
  # CTest reads the suite list (when the program has been built) and then sets the tests' properties. A suite runs
  # all its tests in one go: its time limit is the whole suite's.
  set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  set(labels "${layer}_${area}" ${A_LABELS})
  set(extra "")
  if(A_RESOURCE_LOCK)
    set(extra " RESOURCE_LOCK \"${A_RESOURCE_LOCK}\"")
  endif()
  file(GENERATE OUTPUT "${properties_file}" CONTENT
"if(EXISTS \"${suites_file}\")
  include(\"${suites_file}\")
endif()
if(${target}_TESTS)
  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT \"${environment}\" LABELS \"${labels}\" TIMEOUT 900${extra})
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
endfunction()

# Benchmarks/<Name>/ folders each add their own programs with kestrova_benchmark(NAME src LIBS ...).
function(kestrova_add_benchmark_dirs dir)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_SOURCE_DIR}/${dir}/*")
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

function(kestrova_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
  kestrova_apply_warnings(${name})
endfunction()
