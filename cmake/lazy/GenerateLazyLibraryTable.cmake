# Writes OUTPUT with the stand-ins of every global function that the shared library LIBRARY exports, opened as
# SONAME when first called (see ../KestrovaLazyLibraries.cmake). Run as: cmake -D SONAME=... -D LIBRARY=...
# -D OUTPUT=... -D NM=... -P GenerateLazyLibraryTable.cmake
# C++ names of the standard library and of the compiler's runtime are left out: the program defines its own copies of
# those (inline and template code), and a stand-in would send its calls into the library.
execute_process(COMMAND "${NM}" -D --defined-only --format=posix "${LIBRARY}"
                OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${LIBRARY}")
endif()
string(MAKE_C_IDENTIFIER "${SONAME}" id)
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
set(text "# Generated from ${LIBRARY}: ${count} functions. Do not edit.\n")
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
.Lsoname: .asciz \"${SONAME}\"
.Lnames:
${strings}
.section .note.GNU-stack,\"\",@progbits
")
file(WRITE "${OUTPUT}" "${text}")
