# SPDX-License-Identifier: MIT
# The daemon's layers: one static library per subsystem, linked only to the layers under it.
#
# A layer's public headers are reached through a tree of its own in the build directory
# (build/.../layers/NAME/vantord/...: one link per header), never through the source root. A
# library's include path holds its own tree and the trees of the layers it links, so a header of
# a layer above, or a private header, is simply not found: an include against the grain fails
# the build ("fatal error: vantord/cloud/lifecycle.h: No such file or directory").
#
# vt_layer(NAME SOURCES file... HEADERS file... [LINKS target...])
#   SOURCES and HEADERS are relative to the calling directory; HEADERS are the layer's public
#   headers. LINKS are the layers (and libraries) directly under it.
function(vt_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;HEADERS;LINKS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  set(tree ${PROJECT_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${tree})
  foreach(h ${L_HEADERS})
    get_filename_component(abs ${h} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    get_filename_component(dir ${tree}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${abs} ${tree}/${rel} SYMBOLIC)
  endforeach()
  target_include_directories(${name} PUBLIC ${tree})
  # The locks' annotations (core/thread_annotations.h) checked wherever clang builds a layer.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>)
  target_link_libraries(${name} PUBLIC ${L_LINKS})
endfunction()
