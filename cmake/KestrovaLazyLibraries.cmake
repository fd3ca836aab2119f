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

function(kestrova_lazy_library_path soname result)
  execute_process(COMMAND ldconfig -p OUTPUT_VARIABLE cache OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "\t${soname} \\(libc6,x86-64[^)]*\\) => ([^\n]+)" found "${cache}")
  set(${result} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# Writes <output> with the stand-ins of every global function <path> exports. C++ names of the standard library
# and of the compiler's runtime are left out: the program defines its own copies of those (inline and template
# code), and a stand-in would send its calls into the library.
function(kestrova_lazy_library_stubs soname path output)
  execute_process(COMMAND "${CMAKE_NM}" -D --defined-only --format=posix "${path}"
                  OUTPUT_VARIABLE table RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot read the symbols of ${path}")
  endif()
  string(MAKE_C_IDENTIFIER "${soname}" id)
  string(REPLACE "\n" ";" lines "${table}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ @]+)(@[^ ]*)? [Ti] ")
      set(name "${CMAKE_MATCH_1}")
      if(NOT name MATCHES "^_Z(N|NK)?S[tai]|^_ZN(K)?9__gnu_cxx|^_ZT|^_ZGV|^_Z(nw|na|dl|da)|^_(init|fini|start|edata|end)$")
        list(APPEND names "${name}")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(LENGTH names count)
  set(text "# Generated from ${path}: ${count} functions. Do not edit.\n")
  string(APPEND text ".text\n")
  set(index 0)
  set(slots "")
  set(offsets "")
  set(strings "")
  foreach(name IN LISTS names)
    math(EXPR offset "${index} * 8")
    string(APPEND text ".globl ${name}\n.hidden ${name}\n.type ${name},@function\n${name}:\n"
                       "  jmp *kestrova_lazy_${id}_slots+${offset}(%rip)\n"
                       ".Lthunk${index}:\n  pushq $${index}\n  jmp kestrova_lazy_${id}_bind\n")
    string(APPEND slots "  .quad .Lthunk${index}\n")
    string(APPEND offsets "  .long .Lname${index}-.Lnames\n")
    string(APPEND strings ".Lname${index}: .asciz \"${name}\"\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND text "
kestrova_lazy_${id}_bind:
  leaq kestrova_lazy_${id}_library(%rip), %r11
  jmp kestrova_lazy_bind_trampoline

.data
.balign 8
kestrova_lazy_${id}_slots:
${slots}
kestrova_lazy_${id}_library:
  .quad .Lsoname
  .quad 0
  .quad kestrova_lazy_${id}_slots
  .quad .Lnames
  .quad .Loffsets

.section .rodata
.balign 4
.Loffsets:
${offsets}
.Lsoname: .asciz \"${soname}\"
.Lnames:
${strings}
.section .note.GNU-stack,\"\",@progbits
")
  file(WRITE "${output}.tmp" "${text}")
  file(COPY_FILE "${output}.tmp" "${output}" ONLY_IF_DIFFERENT)
  file(REMOVE "${output}.tmp")
endfunction()

function(kestrova_lazy_libraries target)
  cmake_parse_arguments(A "" "" "LIBRARIES" ${ARGN})
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    return()
  endif()
  set(sources "${KESTROVA_LAZY_LIBRARIES_DIR}/lazy/LazyLibraryBinding.c"
              "${KESTROVA_LAZY_LIBRARIES_DIR}/lazy/LazyLibraryTrampoline.S")
  foreach(soname IN LISTS A_LIBRARIES)
    kestrova_lazy_library_path("${soname}" path)
    if(NOT path)
      message(FATAL_ERROR "kestrova_lazy_libraries: ${soname} is not in the loader's cache")
    endif()
    string(MAKE_C_IDENTIFIER "${soname}" id)
    set(output "${CMAKE_CURRENT_BINARY_DIR}/lazy/${id}.S")
    kestrova_lazy_library_stubs("${soname}" "${path}" "${output}")
    list(APPEND sources "${output}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  endforeach()
  target_sources(${target} PRIVATE ${sources})
  # The stand-ins define the libraries' functions, so the linker no longer records the libraries as needed.
  target_link_options(${target} PRIVATE "LINKER:--as-needed")
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()
