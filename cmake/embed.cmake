# tamrel_embed(NAME <name> DIR <folder>)
#
# Builds the static library tamrel_embed_<name> that carries every file below <folder>
# inside the executable, through an assembler file with one .incbin per file (fast to
# build even for megabytes, unlike C arrays). The library defines
#   const tamrel::embed::Tree& tamrel::embed::<name>();
# declared in platform/embed/trees.hpp.
function(tamrel_embed)
  cmake_parse_arguments(E "" "NAME;DIR" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${E_DIR} ${E_DIR}/*)
  list(SORT files)
  set(asm ".section .rodata\n")
  set(table "")
  set(i 0)
  foreach(f ${files})
    string(REPLACE "\\" "\\\\" esc "${f}")
    string(REPLACE "\"" "\\\"" esc "${esc}")
    string(APPEND asm "tamrel_${E_NAME}_n${i}: .asciz \"${esc}\"\n.balign 16\ntamrel_${E_NAME}_d${i}: .incbin \"${E_DIR}/${f}\"\ntamrel_${E_NAME}_e${i}: .byte 0\n")
    string(APPEND table "  .quad tamrel_${E_NAME}_n${i}, tamrel_${E_NAME}_d${i}, tamrel_${E_NAME}_e${i} - tamrel_${E_NAME}_d${i}\n")
    list(APPEND deps ${E_DIR}/${f})
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm ".section .data.rel.ro\n.balign 8\n.globl tamrel_embed_${E_NAME}_index\ntamrel_embed_${E_NAME}_index:\n${table}  .quad 0, 0, 0\n")
  string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${E_NAME})
  file(WRITE ${out}.S.tmp "${asm}")
  configure_file(${out}.S.tmp ${out}.S COPYONLY)
  file(WRITE ${out}.cpp.tmp
"#include \"platform/embed/trees.hpp\"
extern \"C\" const tamrel::embed::Entry tamrel_embed_${E_NAME}_index[];
namespace tamrel::embed {
const Tree& ${E_NAME}() {
  static const Tree tree(tamrel_embed_${E_NAME}_index);
  return tree;
}
}  // namespace tamrel::embed
")
  configure_file(${out}.cpp.tmp ${out}.cpp COPYONLY)
  set_source_files_properties(${out}.S PROPERTIES OBJECT_DEPENDS "${deps}")
  add_library(tamrel_embed_${E_NAME} STATIC ${out}.S ${out}.cpp)
  target_link_libraries(tamrel_embed_${E_NAME} PUBLIC tamrel_platform_embed)
endfunction()
