# Loadable modules of the program: parts whose libraries the executable does not link, opened when first used (see
# Platform/Base/LoadableModule.h). A module is built beside the executable and installed into lib/kestrova.
#
# kestrova_loadable_module(<target> <entry> SOURCES <files>... LIBS <libs>...)
# A module builds only from its own sources and header-only parts of the areas, since the areas' static libraries
# are not position-independent. It exports its entry point only: the libraries it loads (JavaScriptCore above all)
# must bind to their own copies of the C++ library's inline functions, not to this build's instrumented ones.
function(kestrova_loadable_module target entry)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  set(exports "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports")
  file(WRITE "${exports}" "{ global: ${entry}; local: *; };\n")
  add_library(${target} MODULE ${M_SOURCES})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/Sources")
  target_link_libraries(${target} PRIVATE ${M_LIBS})
  set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}"
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN OFF)
  target_link_options(${target} PRIVATE -Wl,--no-undefined "-Wl,--version-script=${exports}")
  set_target_properties(${target} PROPERTIES LINK_DEPENDS "${exports}")
  kestrova_apply_warnings(${target})
  install(TARGETS ${target} LIBRARY DESTINATION lib/kestrova)
endfunction()
