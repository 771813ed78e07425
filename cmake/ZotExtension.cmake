# zot_add_extension(NAME SOURCE...): a native extension module of the zot
# interpreter, loaded at run time with _dynamic_load. It is built against
# the interpreter's headers and links nothing: the interpreter's classes and
# functions are resolved from the running interpreter when it is loaded.
function(zot_add_extension name)
  add_library(${name} MODULE ${ARGN})
  target_link_libraries(${name} PRIVATE zot::extension)
endfunction()
