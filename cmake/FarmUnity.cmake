# Unity builds of the libraries. Parsing the headers (the standard library's C++20 headers most
# of all) is most of the time a library source takes to compile: four fifths under the
# sanitizers. fc_unity_libraries(), called once every target exists, has each library compile
# its sources in batches of FC_UNITY_BATCH, one compiler run per batch, so that a batch parses
# its headers once. Names private to a source file (anonymous namespaces, statics) must
# therefore differ between the sources of one library.
set(FC_UNITY_BATCH 16 CACHE STRING "Sources per compiler run in the libraries (0: a library at once; 1: no unity build)")

function(_fc_libraries_in dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC|SHARED|OBJECT|MODULE)_LIBRARY$")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _fc_libraries_in(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(fc_unity_libraries)
  if(FC_UNITY_BATCH EQUAL 1)
    return()
  endif()
  _fc_libraries_in(${PROJECT_SOURCE_DIR} libraries)
  foreach(t IN LISTS libraries)
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${FC_UNITY_BATCH})
  endforeach()
endfunction()
