# Shared libraries that the kestrova program loads on first use instead of at exec.
#
# Mapping and relocating a library costs start-up time whether or not launch calls it: curl, Tesseract, Cairo,
# Pango, GTK and the desktop adapters' libraries made up most of the time from exec to the ready line. For each
# library named here the program links a small table instead: every function the library exports gets a hidden
# stand-in of the same name whose first call opens the library (dlopen by its soname, RTLD_GLOBAL, as the loader
# would have) and jumps to the real function; later calls jump straight there. The program's own code is unchanged
# and test programs keep linking the libraries directly. When a library cannot be opened the program stops with the
# loader's own message and status (127), at the first call instead of at exec.
#
# kestrova_lazy_libraries(<target> LIBRARIES <soname>...)
# Libraries are found by soname in the loader's cache at configure time. Only x86-64 has the stand-ins; elsewhere
# the libraries stay ordinary dependencies.

set(KESTROVA_LAZY_LIBRARIES_DIR "${CMAKE_CURRENT_LIST_DIR}")

# ldconfig lies in /sbin, which is not on an ordinary user's PATH on Debian.
find_program(KESTROVA_LDCONFIG ldconfig PATHS /sbin /usr/sbin NO_CACHE)

# The loader's cache (ldconfig -p), read once for all the libraries.
function(kestrova_loader_cache result)
  if(NOT KESTROVA_LDCONFIG)
    message(FATAL_ERROR "kestrova_lazy_libraries: ldconfig is not found (looked on PATH, /sbin and /usr/sbin)")
  endif()
  execute_process(COMMAND "${KESTROVA_LDCONFIG}" -p OUTPUT_VARIABLE cache OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${result} "${cache}" PARENT_SCOPE)
endfunction()

function(kestrova_lazy_library_path cache soname result)
  string(REGEX MATCH "\t${soname} \\(libc6,x86-64[^)]*\\) => ([^\n]+)" found "${cache}")
  set(${result} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# Adds to <target> the table of <path>'s functions, opened as <soname> at the first call of one of them. The table
# is generated at build time from the library's exported symbols.
function(kestrova_lazy_library_table target soname path)
  string(MAKE_C_IDENTIFIER "${soname}" id)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/lazy/${id}.S")
  set(script "${KESTROVA_LAZY_LIBRARIES_DIR}/lazy/GenerateLazyLibraryTable.cmake")
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -D "SONAME=${soname}" -D "LIBRARY=${path}" -D "OUTPUT=${output}" -D "NM=${CMAKE_NM}"
      -P "${script}"
    DEPENDS "${path}" "${script}"
    COMMENT "Lazy binding table for ${soname}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()

function(kestrova_lazy_libraries target)
  cmake_parse_arguments(A "" "" "LIBRARIES" ${ARGN})
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    return()
  endif()
  set(sources "${KESTROVA_LAZY_LIBRARIES_DIR}/lazy/LazyLibraryBinding.c"
              "${KESTROVA_LAZY_LIBRARIES_DIR}/lazy/LazyLibraryTrampoline.S")
  kestrova_loader_cache(cache)
  foreach(soname IN LISTS A_LIBRARIES)
    kestrova_lazy_library_path("${cache}" "${soname}" path)
    if(NOT path)
      message(FATAL_ERROR "kestrova_lazy_libraries: ${soname} is not in the loader's cache")
    endif()
    kestrova_lazy_library_table(${target} "${soname}" "${path}")
  endforeach()
  target_sources(${target} PRIVATE ${sources})
  # The stand-ins define the libraries' functions, so the linker no longer records the libraries as needed.
  target_link_options(${target} PRIVATE "LINKER:--as-needed")
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()
