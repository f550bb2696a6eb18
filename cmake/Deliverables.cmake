# libkrel.so and libzentgl.so are linked from the component libraries.  Their
# version scripts are assembled from the exports.map fragments, so nothing is
# exported that a component did not list.

get_property(krel_components GLOBAL PROPERTY KREL_COMPONENTS)
get_property(zentgl_components GLOBAL PROPERTY ZENTGL_COMPONENTS)
get_property(shared_components GLOBAL PROPERTY SHARED_COMPONENTS)
get_property(krel_fragments GLOBAL PROPERTY KREL_EXPORT_FRAGMENTS)
get_property(zentgl_fragments GLOBAL PROPERTY ZENTGL_EXPORT_FRAGMENTS)

function(_krel_write_version_script out version fragments)
  set(body "")
  foreach(f IN LISTS fragments)
    file(READ ${f} content)
    string(APPEND body "${content}\n")
  endforeach()
  if(version)
    set(head "${version} {\n")
  else()
    set(head "{\n")
  endif()
  if(body STREQUAL "")
    file(WRITE ${out}.tmp "${head}  local: *;\n};\n")
  else()
    file(WRITE ${out}.tmp "${head}  global:\n${body}\n  local: *;\n};\n")
  endif()
  configure_file(${out}.tmp ${out} COPYONLY)
endfunction()

# Links the archives of the given components whole into a deliverable, and
# everything else they depend on as usual.  The archives go in by file rather
# than as targets: a component that depends on another would otherwise bring
# that archive a second time, and a whole archive linked twice defines every
# symbol twice.
function(_krel_link_whole target components)
  set(archives "")
  set(external "")
  foreach(c IN LISTS components)
    list(APPEND archives "$<TARGET_FILE:${c}>")
    get_target_property(deps ${c} INTERFACE_LINK_LIBRARIES)
    if(deps)
      foreach(d IN LISTS deps)
        if(NOT d IN_LIST components)
          list(APPEND external ${d})
        endif()
      endforeach()
    endif()
  endforeach()
  if(archives)
    list(REMOVE_DUPLICATES external)
    add_dependencies(${target} ${components})
    target_link_libraries(${target} PRIVATE
      -Wl,--whole-archive ${archives} -Wl,--no-whole-archive ${external})
  endif()
endfunction()

set(KREL_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/krel.map)
set(ZENTGL_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/zentgl.map)
_krel_write_version_script(${KREL_VERSION_SCRIPT} "" "${krel_fragments}")
_krel_write_version_script(${ZENTGL_VERSION_SCRIPT} "LIBDOVA_1.0" "${zentgl_fragments}")

add_library(krel SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
_krel_link_whole(krel "${shared_components};${krel_components}")
target_link_libraries(krel PRIVATE Threads::Threads ${CMAKE_DL_LIBS} rt m)
target_link_options(krel PRIVATE -Wl,--version-script=${KREL_VERSION_SCRIPT} -Wl,--no-undefined)
set_property(TARGET krel APPEND PROPERTY LINK_DEPENDS ${KREL_VERSION_SCRIPT})
set_target_properties(krel PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)

# The loader manifest lives next to the library it names.
file(WRITE ${PROJECT_BINARY_DIR}/lib/krel_icd.json
"{
    \"file_format_version\": \"1.0.0\",
    \"ICD\": {
        \"library_path\": \"./libkrel.so\",
        \"api_version\": \"1.2.250\"
    }
}
")

add_library(zentgl SHARED ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
_krel_link_whole(zentgl "${zentgl_components}")
if(shared_components)
  target_link_libraries(zentgl PRIVATE ${shared_components})
endif()
target_link_libraries(zentgl PRIVATE Threads::Threads ${CMAKE_DL_LIBS} rt m)
target_link_options(zentgl PRIVATE -Wl,--version-script=${ZENTGL_VERSION_SCRIPT} -Wl,--no-undefined)
set_property(TARGET zentgl APPEND PROPERTY LINK_DEPENDS ${ZENTGL_VERSION_SCRIPT})
# libzentgl.so.1, with libzentgl.so beside it: a client linked against the
# installed names (-lEGL) records the versioned name.
set_target_properties(zentgl PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib SOVERSION 1)

# The drivers find the compiler library (and anything else of ours beside
# them) relative to their own folder, so a copied or installed build loads
# its own neighbours and never the build tree's.
set_target_properties(krel zentgl PROPERTIES BUILD_RPATH_USE_ORIGIN ON INSTALL_RPATH "$ORIGIN")

include(${PROJECT_SOURCE_DIR}/cmake/Install.cmake)

# The export lists are part of the contract: a test compares what the
# libraries define with what the fragments list.
if(KREL_BUILD_TESTS)
  add_test(NAME krel_exports
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-exports.sh $<TARGET_FILE:krel> "" ${krel_fragments})
  add_test(NAME zentgl_exports
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-exports.sh $<TARGET_FILE:zentgl> LIBDOVA_1.0 ${zentgl_fragments})
  add_test(NAME krel_runpath
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-runpath.sh $<TARGET_FILE:krel> $<TARGET_FILE:tarquilgpucompiler_v200>)
endif()

# The emulated kernel's tests load both drivers into one process.
if(TARGET krel_kmd_tests)
  add_dependencies(krel_kmd_tests krel zentgl)
endif()
